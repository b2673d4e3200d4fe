// The FLV reader the live recorder reads its streams with: tags out of pieces, bytes that are no
// FLV, and the changes of stream parameters that need a part file of their own.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/flvtags.h"

namespace {

// A tag of type with body, stamped at milliseconds, and its back pointer.
std::string tag(int type, std::uint32_t milliseconds, const std::string& body) {
  std::string bytes;
  bytes += static_cast<char>(type);
  for (int shift : {16, 8, 0}) bytes += static_cast<char>(body.size() >> shift & 0xFF);
  for (int shift : {16, 8, 0}) bytes += static_cast<char>(milliseconds >> shift & 0xFF);
  bytes += static_cast<char>(milliseconds >> 24 & 0xFF);
  bytes += std::string(3, '\0');
  bytes += body;
  const std::size_t size = body.size() + 11;
  for (int shift : {24, 16, 8, 0}) bytes += static_cast<char>(size >> shift & 0xFF);
  return bytes;
}

// H.264: a sequence header holding record, a key frame, another frame.
std::string avcHeader(const std::string& record) { return std::string("\x17\x00\x00\x00\x00", 5) + record; }
const std::string keyFrame("\x17\x01\x00\x00\x00\x11\x22", 7);
const std::string frame("\x27\x01\x00\x00\x00\x33", 6);
// AAC: its AudioSpecificConfig, a frame; MP3 at 44.1 kHz stereo and at 22 kHz mono.
std::string aacConfig(const std::string& config) { return std::string("\xAF\x00", 2) + config; }
const std::string aacFrame("\xAF\x01\x55", 3);
const std::string mp3Stereo("\x2F\x66", 2);
const std::string mp3Mono("\x2A\x66", 2);
const std::string sorenson("\x12\x44", 2);

std::vector<download::FlvTag> readAll(const std::string& stream, std::size_t piece, bool& broken) {
  download::FlvReader reader;
  std::vector<download::FlvTag> tags;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    reader.feed(std::string_view(stream).substr(at, piece));
    while (auto next = reader.next()) tags.push_back(*next);
  }
  broken = reader.broken();
  return tags;
}

TEST(FlvReader, TagsComeWholeHoweverThePiecesFallAndGarbageIsSeen) {
  const std::string header = download::flvHeader(true, true);
  const std::string good = header + tag(9, 0, avcHeader("AB")) + tag(8, 0, aacConfig("\x12\x10")) +
                           tag(9, 40, keyFrame) + tag(8, 46, aacFrame) + tag(9, 0x01020304, frame);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, good.size()}) {
    bool broken = true;
    const auto tags = readAll(good, piece, broken);
    EXPECT_FALSE(broken) << piece;
    ASSERT_EQ(tags.size(), 5u) << piece;
    EXPECT_TRUE(tags[0].configuration());
    EXPECT_TRUE(tags[1].configuration());
    EXPECT_TRUE(tags[2].keyFrame());
    EXPECT_FALSE(tags[3].configuration());
    EXPECT_EQ(tags[4].milliseconds, 0x01020304u) << "the extended time stamp byte is the high one";
    EXPECT_EQ(tags[4].restamped(7).milliseconds, 7u);
  }
  struct Case {
    const char* what;
    std::string stream;
  };
  std::string wrongBack = header + tag(9, 0, keyFrame);
  wrongBack[wrongBack.size() - 1] ^= 1;
  std::string streamId = header + tag(9, 0, keyFrame);
  streamId[header.size() + 9] = 1;
  const std::vector<Case> cases = {
      {"not FLV at all", std::string(64, 'x')},
      {"a tag of no known type", header + tag(7, 0, keyFrame)},
      {"an encrypted tag", header + tag(9 | 0x20, 0, keyFrame)},
      {"a back pointer that does not match", wrongBack},
      {"a stream ID other than 0", streamId},
      {"random bytes after good tags", good + std::string("\x9b\x01\xff\x00\x10\x20\x30\x40\x50\x60\x70\x80", 12)},
  };
  for (const Case& c : cases) {
    bool broken = false;
    readAll(c.stream, 5, broken);
    EXPECT_TRUE(broken) << c.what;
  }
}

TEST(FlvParameters, ANewCodecOrConfigurationChangesThemTheSameOneAgainDoesNot) {
  // A tag by its kind and body.
  struct Body {
    int type;
    std::string bytes;
    download::FlvTag tag() const { return {type, 0, ::tag(type, 0, bytes)}; }
  };
  const auto video = [](const std::string& bytes) { return Body{9, bytes}; };
  const auto audio = [](const std::string& bytes) { return Body{8, bytes}; };
  struct Case {
    const char* what;
    std::vector<Body> before;  // tags taken in first
    Body next;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"the same sequence header again", {video(avcHeader("SPS-A")), video(keyFrame)}, video(avcHeader("SPS-A")), false},
      {"a new sequence header", {video(avcHeader("SPS-A")), video(keyFrame)}, video(avcHeader("SPS-B")), true},
      {"another video codec", {video(avcHeader("SPS-A")), video(keyFrame)}, video(sorenson), true},
      {"frames of the codec", {video(avcHeader("SPS-A")), video(keyFrame)}, video(frame), false},
      {"the same AAC config", {audio(aacConfig("\x12\x10")), audio(aacFrame)}, audio(aacConfig("\x12\x10")), false},
      {"another AAC config", {audio(aacConfig("\x12\x10")), audio(aacFrame)}, audio(aacConfig("\x11\x90")), true},
      {"MP3 of another layout", {audio(mp3Stereo)}, audio(mp3Mono), true},
      {"MP3 of the same layout", {audio(mp3Stereo)}, audio(mp3Stereo), false},
      {"audio after video-only media", {video(avcHeader("SPS-A")), video(keyFrame)}, audio(aacConfig("\x12\x10")), true},
      {"audio before any media", {video(avcHeader("SPS-A"))}, audio(aacConfig("\x12\x10")), false},
  };
  for (const Case& c : cases) {
    download::FlvParameters parameters;
    bool media = false;
    for (const Body& body : c.before) {
      EXPECT_FALSE(parameters.changedBy(body.tag(), media)) << c.what;
      parameters.take(body.tag());
      media = media || !body.tag().configuration();
    }
    EXPECT_EQ(parameters.changedBy(c.next.tag(), media), c.changed) << c.what;
  }
  download::FlvParameters h264;
  h264.take(video(avcHeader("SPS-A")).tag());
  h264.take(audio(aacConfig("\x12\x10")).tag());
  EXPECT_TRUE(h264.fitMp4());
  download::FlvParameters flv1;
  flv1.take(video(sorenson).tag());
  EXPECT_FALSE(flv1.fitMp4());
}

}  // namespace
