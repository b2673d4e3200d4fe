#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The FLV container as a live server sends it: a file header, then tags, each followed by the
// size of the tag before it. The live recorder reads the stream itself with these, so that it sees
// what ffmpeg does not report: the codecs and their configurations, bytes that are no FLV, and time
// stamps that stop advancing.
namespace download {

// One tag: its whole bytes (header, body, the back pointer after it).
struct FlvTag {
  static constexpr int audio = 8;
  static constexpr int video = 9;
  static constexpr int script = 18;

  int type = 0;
  std::uint32_t milliseconds = 0;
  std::string bytes;

  std::string_view body() const;
  // A video tag of a key frame.
  bool keyFrame() const;
  // A video tag's codec ID (7 H.264, 12 H.265, 2 Sorenson H.263, ...); -1 for other tags.
  int videoCodec() const;
  // An audio tag's sound format (10 AAC, 2 MP3, ...); -1 for other tags.
  int audioFormat() const;
  // An H.264/H.265 sequence header or an AAC AudioSpecificConfig: what a decoder needs first.
  bool configuration() const;
  // The same tag stamped with another time.
  FlvTag restamped(std::uint32_t at) const;
};

// Reads an FLV stream piece by piece as it arrives.
class FlvReader {
public:
  void feed(std::string_view bytes);
  // The next whole tag, once its bytes (and the back pointer after it) have come.
  std::optional<FlvTag> next();
  // The bytes are no FLV stream: a header or a tag that does not parse.
  bool broken() const { return broken_; }
  // The file header with the first back pointer, once it has come.
  const std::string& header() const { return header_; }
  bool declaresAudio() const { return header_.size() > 4 && (header_[4] & 0x04); }
  bool declaresVideo() const { return header_.size() > 4 && (header_[4] & 0x01); }

private:
  std::string buffer_;
  std::size_t at_ = 0;
  std::string header_;
  bool broken_ = false;
};

// What a recording file holds the configuration of: a change of any of it mid-stream (a new
// picture size comes as a new sequence header) needs a file of its own.
struct FlvParameters {
  int videoCodec = -1;      // -1: no video seen
  std::string videoConfig;  // the sequence header's record
  int audioFormat = -1;     // -1: no audio seen
  int audioFlags = -1;      // rate, size and channels of audio other than AAC
  std::string audioConfig;  // AAC's AudioSpecificConfig

  // Whether tag belongs to a stream of other parameters than these (a codec or configuration that
  // differs from one already seen). A tag of a stream not seen yet differs only when media was
  // written without it (mediaSeen).
  bool changedBy(const FlvTag& tag, bool mediaSeen) const;
  // Takes in what tag says of the parameters.
  void take(const FlvTag& tag);
  // H.264 or H.265 video and AAC or MP3 audio, as far as seen: MP4 holds them as they are.
  bool fitMp4() const;
};

// A file header that declares the streams given, with the first back pointer.
std::string flvHeader(bool audio, bool video);

}  // namespace download
