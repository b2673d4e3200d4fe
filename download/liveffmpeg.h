#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/verdict.h"

namespace util {
class Frontend;
}

namespace download {

// How the recorder's ffmpeg writes a live stream.
enum class LiveForm {
  FragmentCopy,     // FLV whose codecs MP4 holds: the streams copied into a fragmented MP4
  FragmentEncode,   // FLV with other codecs: encoded (ffmpeg's choice for .mp4) into a fragmented MP4
  TransportStream,  // HLS: the streams copied into an MPEG transport stream
};

// The recorder's ffmpeg command for one part: its input read with a timeout of readSeconds (so a
// stalled server ends the read), in the FLV forms any input error ending ffmpeg with an error
// status, and every packet written out as it comes. An address "pipe:0" is an FLV stream that the
// recorder itself reads and writes to ffmpeg's standard input. In the HLS form each segment is fetched on a
// connection of its own, so that ffmpeg's log names every segment it opens (SegmentLog), and
// startIndex, when given, is the playlist entry (from 0) that the recording begins with.
std::vector<std::string> liveFfmpegArguments(LiveForm form, const std::string& address, const std::string& output,
                                             int readSeconds, std::optional<int> startIndex = std::nullopt);

// Which segments an HLS ffmpeg got, read from its log at the default level: it prints
// "Opening 'ADDRESS' for reading" before it fetches a segment and "Failed to open segment N of
// playlist M" when that fetch failed. A segment opened without such a failure counts as got.
class SegmentLog {
public:
  void feed(std::string_view piece);
  // The segments got, oldest first; the newest 64 are kept.
  std::vector<std::string> got() const;
  // Every address opened that is not a playlist, in order (the newest 64).
  const std::deque<std::string>& opened() const { return opened_; }

private:
  void line(std::string_view text);
  std::string partial_;  // a line not ended yet
  std::deque<std::string> got_;
  std::deque<std::string> opened_;
  std::string pending_;  // opened, no failure yet
};

// Whether two addresses name the same segment: the same address, or the same one without its query
// (a token that changes with each playlist).
bool sameSegment(std::string_view a, std::string_view b);

// Where the next part's ffmpeg is to begin in a live playlist listing segments, given the segments
// the parts before got (oldest first): right after the newest of them that the playlist still
// lists (which may be segments.size() when the playlist has nothing newer yet), else, when the
// outage outlasted them all, at the first segment. nullopt when nothing was got.
std::optional<int> nextStartIndex(const std::vector<std::string>& segments, const std::vector<std::string>& got);

// What the recorder reads of a live HLS playlist before each part: its segments (a master
// playlist's variant with the highest bandwidth is read in its place) and #EXT-X-TARGETDURATION.
struct LivePlaylist {
  bool read = false;  // the playlist answered and is one
  std::vector<std::string> segments;
  double targetSeconds = 0;  // 0 when it states none
};

// Fetches the playlist at address (a plain http(s) address), each step waiting at most readSeconds.
LivePlaylist readLivePlaylist(const std::string& address, int readSeconds);

// Cuts a fragmented MP4 after its last whole fragment. A write that the disk refused, or a kill,
// leaves the last fragment cut short, which players read as broken frames; a file that ended as it
// should, and anything that does not begin as an MP4 does, is left as it is. Returns whether it cut.
bool trimToWholeFragments(const std::string& path);

// Joins the parts, in order, into output with ffmpeg's concat reader, copying the streams (an MPEG
// transport stream when transportStream, else MP4). The list it reads lives beside output and is
// removed afterwards. Returns how the join's ffmpeg ended.
ToolEnd joinLiveParts(const std::vector<std::string>& parts, const std::string& output, bool transportStream,
                      util::Frontend* frontend = nullptr);

// Joins parts of other codecs or configurations into output by encoding them anew: H.264 at the
// largest part's picture size (the others scaled into it, bordered to keep their shape) and AAC,
// for the streams wanted. Returns how the join's ffmpeg ended.
ToolEnd encodeLiveParts(const std::string& runDir, const std::vector<std::string>& parts, const std::string& output,
                        const MediaWanted& wanted, util::Frontend* frontend = nullptr);

// Copies the streams of an MPEG transport stream into an MP4 at output.
ToolEnd remuxToMp4(const std::string& input, const std::string& output, util::Frontend* frontend = nullptr);

}  // namespace download
