/*
 * Builds ffmpeg command lines for a live recording, follows the HLS segments ffmpeg reports
 * opening, and repairs or combines the recorded files. Log text fed to SegmentLog yields the
 * segments fetched so far; nextStartIndex looks them up in the segments from readLivePlaylist, and
 * its answer goes into liveFfmpegArguments so that a restarted ffmpeg goes on where the last one
 * stopped. Once recording is over, trimToWholeFragments shortens a file in place, while the
 * joining, encoding and remuxing functions write a new file and leave their inputs alone. Those
 * three return a ToolEnd with ffmpeg's output and exit status; judging the file made is left to
 * the caller.
 */
#include "download/liveffmpeg.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "download/childprocess.h"
#include "download/playlist.h"
#include "download/processrunner.h"
#include "util/httprequest.h"
#include "util/safename.h"
#include "util/text.h"

namespace download {

namespace {

namespace fs = std::filesystem;

// Widened before multiplying: 3000 seconds is already 3000000000 microseconds, more than a 32-bit
// int holds.
std::string microseconds(int seconds) { return std::to_string(static_cast<long long>(seconds) * 1000000); }

// One name in a concat list: quoted, with every quote written as quote, backslash, quote, quote.
std::string quotedListName(const std::string& name) {
  std::string out = "'";
  for (const char c : name) {
    // Nothing can be escaped inside single quotes in ffmpeg's syntax, so the quoted run is closed,
    // an escaped quote added and a new run opened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

std::vector<std::string> liveFfmpegArguments(LiveForm form, const std::string& address, const std::string& output,
                                             int readSeconds, std::optional<int> startIndex) {
  std::vector<std::string> argv = {"Bin/ffmpeg"};
  // The recorder reads an FLV stream itself and hands it on through a pipe: it judges the input.
  if (address.rfind("pipe:", 0) == 0) {
    argv.insert(argv.end(), {"-f", "flv"});
    // A copy needs no frame rate, and guessing one holds the file's start back by 20 frames of the
    // live; an encode needs it.
    if (form == LiveForm::FragmentCopy) argv.insert(argv.end(), {"-fpsprobesize", "0"});
  } else {
    // An input error ends the FLV forms with an error status. HLS goes on past a segment it cannot
    // fetch, and the segment after it starts with a jump that -xerror would take for an error.
    if (form != LiveForm::TransportStream) argv.push_back("-xerror");
    argv.insert(argv.end(), {"-rw_timeout", microseconds(readSeconds)});
  }
  if (form == LiveForm::TransportStream) {
    // A segment fetched over a kept-alive connection is not logged.
    argv.insert(argv.end(), {"-http_persistent", "0"});
    // Counted from 0 at the oldest segment listed, as nextStartIndex counts; without it ffmpeg
    // chooses its own start near the live edge.
    if (startIndex) argv.insert(argv.end(), {"-live_start_index", std::to_string(*startIndex)});
  }
  // ffmpeg applies options to the next file named: everything added above belongs to the input,
  // everything below to the output. Moving an option across this line changes its meaning or makes
  // ffmpeg refuse it.
  argv.insert(argv.end(), {"-i", address});
  if (form != LiveForm::FragmentEncode) argv.insert(argv.end(), {"-c", "copy"});
  // Each packet is written out at once instead of waiting in a buffer, so a killed ffmpeg loses
  // little.
  argv.insert(argv.end(), {"-flush_packets", "1"});
  if (form == LiveForm::TransportStream) {
    argv.insert(argv.end(), {"-f", "mpegts"});
  } else {
    // Fragments: whatever ends the recording, the file plays up to its last fragment.
    argv.insert(argv.end(), {"-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4"});
  }
  argv.insert(argv.end(), {"-y", output});
  return argv;
}

namespace {

// Bounds the lists of a recording that may run for hours; past this the oldest entry is dropped.
constexpr std::size_t keptSegments = 64;

void keep(std::deque<std::string>& list, std::string item) {
  list.push_back(std::move(item));
  if (list.size() > keptSegments) list.pop_front();
}

std::string_view withoutQuery(std::string_view address) { return address.substr(0, address.find_first_of("?#")); }

// The query is cut off first, so live.M3U8?k=1 counts as a playlist. The length check keeps the
// subtraction below from wrapping.
bool isPlaylist(std::string_view address) {
  const std::string_view path = withoutQuery(address);
  if (path.size() < 5) return false;
  std::string tail(path.substr(path.size() - 5));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".m3u8";
}

}  // namespace

// Pieces may break anywhere, so an unfinished line waits in partial_ for the next call. A carriage
// return ends a line too, since ffmpeg ends its progress lines with one; the empty line inside a
// CR LF pair is skipped.
void SegmentLog::feed(std::string_view piece) {
  for (const char c : piece) {
    if (c == '\n' || c == '\r') {
      if (!partial_.empty()) line(partial_);
      // Beyond 8192 bytes the rest of a line is dropped, which bounds memory when no line end
      // comes.
      partial_.clear();
    } else if (partial_.size() < 8192) {
      partial_ += c;
    }
  }
}

// ffmpeg logs the opening of a segment but not its arrival, so the newest one stays in pending_
// until the next opening moves it to got_ or a failure discards it. After opening a.ts, opening
// b.ts and a failure, got_ holds a.ts while opened_ holds both.
void SegmentLog::line(std::string_view text) {
  constexpr std::string_view opening = "Opening '";
  constexpr std::string_view forReading = "' for reading";
  if (text.find("Failed to open segment ") != std::string_view::npos) {
    pending_.clear();
    return;
  }
  const std::size_t at = text.find(opening);
  if (at == std::string_view::npos || text.size() < forReading.size() ||
      text.substr(text.size() - forReading.size()) != forReading)
    return;
  const std::size_t from = at + opening.size();
  const std::string_view address = text.substr(from, text.size() - forReading.size() - from);
  // Playlist reloads are logged in the same words; they must not push the pending segment into
  // got_.
  if (address.empty() || isPlaylist(address)) return;
  if (!pending_.empty()) keep(got_, std::move(pending_));
  pending_ = std::string(address);
  keep(opened_, pending_);
}

// Oldest first. The pending segment comes last and counts as got although it may still be
// arriving.
std::vector<std::string> SegmentLog::got() const {
  std::vector<std::string> all(got_.begin(), got_.end());
  if (!pending_.empty()) all.push_back(pending_);
  return all;
}

// Servers may sign the same segment anew at each playlist reload, so s7.ts?t=1 and s7.ts?t=2 are
// taken as one.
bool sameSegment(std::string_view a, std::string_view b) { return a == b || withoutQuery(a) == withoutQuery(b); }

// Searches for the newest fetched segment first and falls back to older ones. With s5, s6, s7, s8
// listed and s6, s7 got, s7 is found at index 2 and the answer is 3. If the last listed segment
// was got, the answer equals the list's size: the segment still to come.
std::optional<int> nextStartIndex(const std::vector<std::string>& segments, const std::vector<std::string>& got) {
  // With nothing to compare there is no answer, and liveFfmpegArguments then adds no start index.
  if (got.empty() || segments.empty()) return std::nullopt;
  for (auto newest = got.rbegin(); newest != got.rend(); ++newest)
    for (std::size_t i = segments.size(); i-- > 0;)
      if (sameSegment(segments[i], *newest)) return static_cast<int>(i + 1);
  // None of the fetched segments is listed any more: the playlist has moved past them, so its
  // oldest segment is the nearest to go on from.
  return 0;
}

LivePlaylist readLivePlaylist(const std::string& address, int readSeconds) {
  // The body of a 200 answer only, each step waiting at most readSeconds.
  const auto fetch = [readSeconds](const std::string& url, std::string& servedFrom) {
    std::string status;
    std::string text = util::toValidUtf8(
        util::httpRequest(url, {.timeoutSeconds = readSeconds, .statusOut = &status, .addressOut = &servedFrom}));
    return status.rfind("200", 0) == 0 ? text : std::string();
  };
  const Playlist playlist = readPlaylist(address, fetch, OpenPlaylist::Read);
  LivePlaylist live;
  if (playlist.code != 0) return live;
  live.read = true;
  live.segments = playlist.segments;
  // A target duration of a day or more is not believed; the field keeps its default.
  if (playlist.targetSeconds < 86400) live.targetSeconds = playlist.targetSeconds;
  return live;
}

// Walks the top-level MP4 boxes, each starting with a 4-byte big-endian size and a 4-byte type,
// and cuts the file after the last whole one. If a moof ends at 1200, its mdat at 5000, the next
// moof at 5200 and the mdat after it is incomplete, the file is cut to 5000. True only when the
// file was shortened.
bool trimToWholeFragments(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const auto bigEndian = [](const unsigned char* bytes, int count) {
    unsigned long long value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
  };
  unsigned long long at = 0;
  unsigned long long wholeEnd = 0;  // the end of the last box after which the file is whole
  bool fragmentOpen = false;        // a moof whose mdat has not come yet
  while (at + 8 <= size) {
    unsigned char header[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(header), 8)) break;
    unsigned long long boxSize = bigEndian(header, 4);
    unsigned long long headerSize = 8;
    // A size of 1 means that the real size follows the type as 8 bytes, making the header 16 bytes
    // long.
    if (boxSize == 1) {
      if (at + 16 > size || !in.read(reinterpret_cast<char*>(header + 8), 8)) break;
      boxSize = bigEndian(header + 8, 8);
      headerSize = 16;
    } else if (boxSize == 0) {
      boxSize = size - at;  // to the end of the file
    }
    // A size below the header's would keep the walk from advancing properly. Comparing with what
    // remains, rather than adding to at, cannot overflow.
    if (boxSize < headerSize || boxSize > size - at) break;  // cut short
    const std::string_view type(reinterpret_cast<const char*>(header + 4), 4);
    if (at == 0 && type != "ftyp") return false;  // not an MP4 this can read: left as it is
    at += boxSize;
    if (type == "moof") {
      // A moof only describes the samples in the mdat after it, so wholeEnd stays before the moof
      // until that mdat is complete.
      fragmentOpen = true;
    } else if (type == "mdat" || !fragmentOpen) {
      fragmentOpen = false;
      wholeEnd = at;
    }
  }
  in.close();
  if (wholeEnd == 0 || wholeEnd >= size) return false;
  fs::resize_file(path, wholeEnd, ec);
  return !ec;
}

// Joins by copying, through ffmpeg's concat demuxer, which reads the names from a list file
// written beside the output and removed afterwards. If the list cannot be written, ffmpeg is not
// run and the ToolEnd returns with no exit status set.
ToolEnd joinLiveParts(const std::vector<std::string>& parts, const std::string& output, bool transportStream,
                      util::Frontend* frontend) {
  ToolEnd tool("ffmpeg");
  const fs::path folder = fs::path(output).parent_path();
  const fs::path list = fs::path(output).concat(".list");
  {
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    // The parts lie beside the list; their names are the recorder's own.
    for (const std::string& part : parts) {
      const fs::path path(part);
      // ffmpeg resolves relative names against the list's own folder, so a part lying there is
      // named without its path; a path relative to the working directory would be looked up in the
      // wrong place.
      out << "file " << quotedListName(path.parent_path() == folder ? path.filename().string() : path.string())
          << "\n";
    }
    if (!out) {
      std::error_code ec;
      fs::remove(list, ec);
      return tool;
    }
  }
  // The -safe 0 option admits names with paths, and -map 0 takes all streams rather than one of
  // each kind.
  const auto status = runCommand({"Bin/ffmpeg", "-nostdin", "-v", "error", "-f", "concat", "-safe", "0", "-i",
                                  list.string(), "-map", "0", "-c", "copy", "-f", transportStream ? "mpegts" : "mp4",
                                  "-y", output},
                                 [&tool](std::string_view piece) { tool.feed(piece); }, frontend);
  tool.setExit(status);
  std::error_code ec;
  fs::remove(list, ec);
  return tool;
}

// Brings all parts to one picture size and one sound format, then joins them with the concat
// filter, which needs matching inputs. The size is that of the part with the largest area, the
// first one on a tie: with 1280x720 and then 720x1280, the second is scaled to about 405x720 and
// centred between black bars.
ToolEnd encodeLiveParts(const std::string& runDir, const std::vector<std::string>& parts, const std::string& output,
                        const MediaWanted& wanted, util::Frontend* frontend) {
  ToolEnd tool("ffmpeg");
  int width = 0;
  int height = 0;
  for (const std::string& part : parts) {
    std::string out;
    runProbe(runDir, {"-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0"}, part,
             [&out](std::string_view piece) { out.append(piece); }, frontend, OnStop::Interrupt);
    int w = 0;
    int h = 0;
    // A part whose size cannot be read has no say in the choice but is still joined.
    if (std::sscanf(out.c_str(), "%d,%d", &w, &h) == 2 && w > 0 && h > 0 && w * h > width * height) {
      width = w;
      height = h;
    }
  }
  // If no part gave a size, the video is left out and only wanted audio is encoded; with neither,
  // ffmpeg is not run.
  const bool video = wanted.video && width > 0;
  const bool audio = wanted.audio;
  if (!video && !audio) return tool;
  // Even sizes, as H.264 in 4:2:0 needs.
  const std::string size = std::to_string(width / 2 * 2) + ":" + std::to_string(height / 2 * 2);
  std::vector<std::string> argv = {"Bin/ffmpeg", "-nostdin", "-v", "error"};
  std::string graph;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    argv.insert(argv.end(), {"-i", parts[i]});
    const std::string n = std::to_string(i);
    if (video)
      graph += "[" + n + ":v:0]scale=" + size + ":force_original_aspect_ratio=decrease,pad=" + size +
               ":(ow-iw)/2:(oh-ih)/2,setsar=1,format=yuv420p[v" + n + "];";
    if (audio) graph += "[" + n + ":a:0]aformat=sample_rates=44100:channel_layouts=stereo[a" + n + "];";
  }
  // The concat filter takes its inputs part by part, video before audio: two parts give
  // [v0][a0][v1][a1]concat=n=2:v=1:a=1[v][a].
  for (std::size_t i = 0; i < parts.size(); ++i)
    graph += (video ? "[v" + std::to_string(i) + "]" : "") + (audio ? "[a" + std::to_string(i) + "]" : "");
  graph += "concat=n=" + std::to_string(parts.size()) + ":v=" + (video ? "1" : "0") + ":a=" + (audio ? "1" : "0") +
           (video ? "[v]" : "") + (audio ? "[a]" : "");
  argv.insert(argv.end(), {"-filter_complex", graph});
  if (video) argv.insert(argv.end(), {"-map", "[v]", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20"});
  if (audio) argv.insert(argv.end(), {"-map", "[a]", "-c:a", "aac", "-b:a", "160k"});
  argv.insert(argv.end(), {"-f", "mp4", "-y", output});
  tool.setExit(runCommand(argv, [&tool](std::string_view piece) { tool.feed(piece); }, frontend));
  return tool;
}

// Only the container changes. This MP4 is not fragmented, so its index is written at the end and
// an interrupted run leaves a file that does not play.
ToolEnd remuxToMp4(const std::string& input, const std::string& output, util::Frontend* frontend) {
  ToolEnd tool("ffmpeg");
  tool.setExit(runCommand({"Bin/ffmpeg", "-nostdin", "-v", "error", "-i", input, "-map", "0", "-c", "copy", "-f", "mp4",
                           "-y", output},
                          [&tool](std::string_view piece) { tool.feed(piece); }, frontend));
  return tool;
}

}  // namespace download
