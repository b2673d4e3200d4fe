#pragma once

#include <functional>
#include <string>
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

// What ffprobe reads of a live stream's codecs before the recording starts.
struct StreamCodecs {
  bool known = false;  // ffprobe read the stream
  bool video = false;
  bool audio = false;
  bool fitMp4 = false;  // every video and audio stream is H.264, H.265, AAC or MP3
};

// Reads the codecs of the stream at address with the run directory's ffprobe, each read waiting at
// most readSeconds. cancelled is asked while it runs; when it says yes ffprobe is ended and the
// codecs are unknown.
StreamCodecs probeStreamCodecs(const std::string& runDir, const std::string& address, int readSeconds,
                               const std::function<bool()>& cancelled);

// The recorder's ffmpeg command for one part: its input read with a timeout of readSeconds (so a
// stalled server ends the read), in the FLV forms any input error ending ffmpeg with an error
// status, and every packet written out as it comes.
std::vector<std::string> liveFfmpegArguments(LiveForm form, const std::string& address, const std::string& output,
                                             int readSeconds);

// Cuts a fragmented MP4 after its last whole fragment. A write that the disk refused, or a kill,
// leaves the last fragment cut short, which players read as broken frames; a file that ended as it
// should, and anything that does not begin as an MP4 does, is left as it is. Returns whether it cut.
bool trimToWholeFragments(const std::string& path);

// Joins the parts, in order, into output with ffmpeg's concat reader, copying the streams (an MPEG
// transport stream when transportStream, else MP4). The list it reads lives beside output and is
// removed afterwards. Returns how the join's ffmpeg ended.
ToolEnd joinLiveParts(const std::vector<std::string>& parts, const std::string& output, bool transportStream,
                      util::Frontend* frontend = nullptr);

}  // namespace download
