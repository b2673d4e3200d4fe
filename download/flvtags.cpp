/*
 * Cuts an arriving FLV byte stream into whole tags and keeps track of the codec parameters they
 * carry. Bytes go in through FlvReader::feed, and next hands out one tag per call until it returns
 * nothing; it takes the file header first, and data that does not parse sets broken_ for good. A
 * tag keeps its raw bytes, from which its accessors decode. changedBy compares a tag with the
 * stored parameters and take overwrites them, so a caller has to ask before it takes.
 */
#include "download/flvtags.h"

namespace download {

namespace {

constexpr int avc = 7;
constexpr int hevc = 12;
constexpr int aac = 10;
constexpr int mp3 = 2;
constexpr int mp3At8kHz = 14;
constexpr std::size_t tagHeaderSize = 11;
constexpr std::size_t backPointerSize = 4;
// Keep the buffer from growing with what has been read.
constexpr std::size_t compactAfter = 1 << 20;

// The cast keeps bytes from 0x80 up from turning negative where char is signed. Nothing is checked
// here: the caller makes sure that at is inside bytes.
unsigned byteAt(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

std::uint32_t bigEndian(std::string_view bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | byteAt(bytes, at + static_cast<std::size_t>(i));
  return value;
}

bool videoWithConfiguration(int codec) { return codec == avc || codec == hevc; }

}  // namespace

std::string_view FlvTag::body() const {
  const std::string_view all(bytes);
  if (all.size() < tagHeaderSize + backPointerSize) return {};
  return all.substr(tagHeaderSize, all.size() - tagHeaderSize - backPointerSize);
}

bool FlvTag::keyFrame() const { return type == video && !body().empty() && (byteAt(body(), 0) >> 4) == 1; }

int FlvTag::videoCodec() const {
  return type == video && !body().empty() ? static_cast<int>(byteAt(body(), 0) & 0x0F) : -1;
}

int FlvTag::audioFormat() const { return type == audio && !body().empty() ? static_cast<int>(byteAt(body(), 0) >> 4) : -1; }

bool FlvTag::configuration() const {
  const std::string_view b = body();
  // The second byte is the packet type, 0 for a configuration, but only with the codecs tested
  // below; for others it is ordinary media data.
  if (b.size() < 2) return false;
  if (type == video) return videoWithConfiguration(videoCodec()) && byteAt(b, 1) == 0;
  return type == audio && audioFormat() == aac && byteAt(b, 1) == 0;
}

FlvTag FlvTag::restamped(std::uint32_t at) const {
  FlvTag tag = *this;
  tag.milliseconds = at;
  if (tag.bytes.size() >= tagHeaderSize) {
    // FLV stores the low 24 bits first and the top 8 after them: 0x01020304 becomes 02 03 04 01.
    tag.bytes[4] = static_cast<char>(at >> 16 & 0xFF);
    tag.bytes[5] = static_cast<char>(at >> 8 & 0xFF);
    tag.bytes[6] = static_cast<char>(at & 0xFF);
    tag.bytes[7] = static_cast<char>(at >> 24 & 0xFF);
  }
  return tag;
}

void FlvReader::feed(std::string_view bytes) {
  if (broken_) return;
  // Erasing moves all that is left, so it waits until more than 1 MiB has been read. at_ is an
  // offset into buffer_ and must go back to 0 with it.
  if (at_ > compactAfter) {
    buffer_.erase(0, at_);
    at_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<FlvTag> FlvReader::next() {
  if (broken_) return std::nullopt;
  const std::string_view data = std::string_view(buffer_).substr(at_);
  if (header_.empty()) {
    if (data.size() < 9) return std::nullopt;
    const std::uint32_t size = bigEndian(data, 5, 4);
    // Judged before the rest of the header is waited for, so that a bogus size ends the stream
    // instead of stalling it.
    if (data.substr(0, 3) != "FLV" || size < 9 || size > 1024) {
      broken_ = true;
      return std::nullopt;
    }
    if (data.size() < size + backPointerSize) return std::nullopt;
    // Whatever a longer header holds is of no use to a reader; the standard one is kept.
    header_ = std::string(data.substr(0, 9)) + std::string(backPointerSize, '\0');
    // Byte 4, with the audio and video flags, stays as sent; only the size is rewritten to 9, to
    // match the shortened header.
    header_[5] = header_[6] = header_[7] = 0;
    header_[8] = 9;
    at_ += size + backPointerSize;
    // header_ is filled now, so this goes one level deep at most.
    return next();
  }
  if (data.size() < tagHeaderSize) return std::nullopt;
  const int type = static_cast<int>(byteAt(data, 0) & 0x1F);
  const bool filtered = byteAt(data, 0) & 0x20;
  const std::uint32_t size = bigEndian(data, 1, 3);
  // Only the three kinds of tag, unencrypted, on stream 0: anything else is no FLV.
  if ((type != FlvTag::audio && type != FlvTag::video && type != FlvTag::script) || filtered || (byteAt(data, 0) & 0xC0) ||
      bigEndian(data, 8, 3) != 0) {
    broken_ = true;
    return std::nullopt;
  }
  // at_ has not moved yet, so the next call starts at this same tag once more bytes have come.
  if (data.size() < tagHeaderSize + size + backPointerSize) return std::nullopt;
  // The back pointer counts header and body but not itself: 111 for a body of 100 bytes. A
  // mismatch shows that the tag borders are lost.
  if (bigEndian(data, tagHeaderSize + size, 4) != tagHeaderSize + size) {
    broken_ = true;
    return std::nullopt;
  }
  FlvTag tag;
  tag.type = type;
  tag.milliseconds = bigEndian(data, 4, 3) | static_cast<std::uint32_t>(byteAt(data, 7)) << 24;
  tag.bytes = std::string(data.substr(0, tagHeaderSize + size + backPointerSize));
  at_ += tag.bytes.size();
  return tag;
}

bool FlvParameters::changedBy(const FlvTag& tag, bool mediaSeen) const {
  const std::string_view b = tag.body();
  if (tag.type == FlvTag::video && !b.empty()) {
    const int codec = tag.videoCodec();
    if (videoCodec < 0) return mediaSeen;
    if (codec != videoCodec) return true;
    // The record after the packet type and composition time.
    return tag.configuration() && b.size() > 5 && !videoConfig.empty() && b.substr(5) != videoConfig;
  }
  if (tag.type == FlvTag::audio && !b.empty()) {
    const int format = tag.audioFormat();
    if (audioFormat < 0) return mediaSeen;
    if (format != audioFormat) return true;
    if (format == aac) return tag.configuration() && !audioConfig.empty() && b.substr(2) != audioConfig;
    // Such audio has no configuration tag, so the low four bits of its first byte are compared
    // instead.
    return static_cast<int>(byteAt(b, 0) & 0x0F) != audioFlags;
  }
  return false;
}

void FlvParameters::take(const FlvTag& tag) {
  const std::string_view b = tag.body();
  if (tag.type == FlvTag::video && !b.empty()) {
    videoCodec = tag.videoCodec();
    if (tag.configuration() && b.size() > 5) videoConfig = std::string(b.substr(5));
  } else if (tag.type == FlvTag::audio && !b.empty()) {
    audioFormat = tag.audioFormat();
    if (audioFormat == aac) {
      if (tag.configuration()) audioConfig = std::string(b.substr(2));
    } else {
      audioFlags = static_cast<int>(byteAt(b, 0) & 0x0F);
    }
  }
}

bool FlvParameters::fitMp4() const {
  // A stream not seen yet is no obstacle, but at least one must have been seen.
  const bool video = videoCodec < 0 || videoWithConfiguration(videoCodec);
  const bool audio = audioFormat < 0 || audioFormat == aac || audioFormat == mp3 || audioFormat == mp3At8kHz;
  return (videoCodec >= 0 || audioFormat >= 0) && video && audio;
}

std::string flvHeader(bool audio, bool video) {
  // The length is given because the literal holds zero bytes, at the first of which the string
  // would otherwise end.
  std::string header("FLV\x01\0\0\0\0\x09\0\0\0\0", 13);
  header[4] = static_cast<char>((audio ? 0x04 : 0) | (video ? 0x01 : 0));
  return header;
}

}  // namespace download
