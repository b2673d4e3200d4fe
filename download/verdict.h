#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {
class Frontend;
}

namespace download {

// Why a produced file does not count as saved.
enum class Failure {
  None,
  NoData,         // no file, or an empty one
  CutShort,       // shorter than the job needs, or a product file aria2c left unfinished
  Unreadable,     // ffprobe cannot read it
  MissingStream,  // a video or audio stream the job asked for is not in it
  DiskFull,       // the disk ran full while it was written
  ToolExit,       // the file looks whole, but the tool that made it did not end as it should
  Hole,           // media whose video or audio misses a stretch inside, or whose streams' lengths differ
  NotMedia,       // a product file whose first bytes are no image or video
  WebPage,        // a product file that holds a web page or a JSON answer instead of an image or video
};

// Seconds as the window writes them: one decimal at most, none when whole ("12", "0.6").
std::string secondsText(double seconds);

// The check of one produced file: saved, or a failure with its reason.
struct Verdict {
  Failure failure = Failure::None;
  std::string tool;    // with ToolExit: the tool's name
  int exitStatus = 0;  // with ToolExit: its exit status (128 + N when signal N ended it)
  double seconds = 0;  // a media file's duration as ffprobe reads it; 0 when unknown
  double holeAt = 0;       // with Hole: where the missing stretch begins, in seconds from the file's start
  double holeSeconds = 0;  // with Hole: how long it is

  bool saved() const { return failure == Failure::None; }
  // The reason in the window's words ("磁盘空间不足", "ffmpeg 退出码 1", "文件不完整：第 12 秒处缺少
  // 0.6 秒", ...); empty when saved.
  std::string reason() const;
};

// What the tool that made a file left behind: its name, how it ended, and whether its output said
// the disk was full. Feed it the tool's output as it arrives.
class ToolEnd {
public:
  explicit ToolEnd(std::string name) : name_(std::move(name)) {}

  void feed(std::string_view piece);
  // The exit status as runCommand or ChildProcess reports it; nullopt when the tool never started
  // or was left running.
  void setExit(std::optional<int> status) { exit_ = status; }
  // The program interrupted the tool (a stop): the interrupt's exit statuses then count as an end.
  void setInterrupted() { interrupted_ = true; }

  const std::string& name() const { return name_; }
  std::optional<int> exitStatus() const { return exit_; }
  bool interrupted() const { return interrupted_; }
  bool reportedDiskFull() const { return diskFull_; }
  // Whether its output said part of its input did not come: a body shorter than its stated length,
  // a segment that could not be fetched, a read that timed out, a file cut before its index ends.
  bool reportedInputLost() const { return inputLost_; }
  // Whether a signal ended it before its work was done: it said so (ffmpeg's "received signal",
  // aria2c's shutdown notice), or SIGINT, SIGTERM or SIGHUP ended it.
  bool signalled() const;
  // 0, or after an interrupt the statuses an interrupted tool ends with (255, or 128 + SIGINT).
  bool endedAsItShould() const;

private:
  std::string name_;
  std::optional<int> exit_;
  bool interrupted_ = false;
  bool diskFull_ = false;
  bool inputLost_ = false;
  bool signalled_ = false;
  std::string carry_;  // the end of the last piece, so that a message split across pieces is seen
};

// What a media job asked for.
struct MediaWanted {
  bool video = true;
  bool audio = true;
  double minSeconds = 0.5;
  // The job is a copy of the whole input (a replay, a clip): input the tool said it lost fails it.
  bool wholeInput = false;
  // Where a live recording's parts were joined after outages, in seconds from the file's start: a
  // hole that begins within joinSlackSeconds of one is the outage, not a fault of the file.
  std::vector<double> joins;
  // The input had outages whose places in the file are not known: no hole fails it (streams of
  // different lengths still do).
  bool holesExpected = false;
};

// A hole longer than this inside a video or audio stream fails the file.
inline constexpr double holeLimitSeconds = 0.5;
// Streams whose lengths differ by more than this fail the file.
inline constexpr double lengthLimitSeconds = 1.0;
// How far from a known join a hole may begin and still be that join.
inline constexpr double joinSlackSeconds = 1.0;

// A stretch that one stream of a file misses: a hole between its packets, or its start or end where
// the file's other streams go on.
struct MediaGap {
  double at = 0;       // seconds from the file's first packet
  double seconds = 0;  // how long it is
  bool inside = true;  // a hole between packets (false: a stream shorter than the others)
};

// What ffprobe reads of a media file.
struct MediaProbe {
  bool readable = false;
  bool video = false;
  bool audio = false;
  double seconds = 0;
  // What its video and audio streams miss, in the order of the file: read from the packets' time
  // stamps (nothing is decoded). Holes of holeLimitSeconds or less and length differences of
  // lengthLimitSeconds or less are not listed.
  std::vector<MediaGap> gaps;
};

// The ffprobe of the run directory: Bin/ffprobe, else the one beside the program Bin/ffmpeg links to.
std::string ffprobePath(const std::string& runDir);

// Reads path with ffprobe. With a frontend the window's events keep running meanwhile.
MediaProbe probeMedia(const std::string& runDir, const std::string& path, util::Frontend* frontend = nullptr);

// A recording, replay or clip: saved only when the file holds data, ffprobe reads it with the
// streams asked for and at least wanted.minSeconds, no stream misses a stretch inside (but at the
// joins wanted names) and the streams are of one length, the tool ended as it should and, where
// the whole input was wanted, the tool lost none of it.
Verdict judgeMedia(const std::string& runDir, const std::string& path, const MediaWanted& wanted,
                   const ToolEnd& tool, util::Frontend* frontend = nullptr);

// What the first bytes of a file say it holds: one of the image and video kinds that product pages
// carry (JPEG, PNG, GIF, WebP, AVIF/HEIF, MP4/MOV), a web page or JSON answer, or something else.
enum class ContentKind { Media, WebPage, Other };
ContentKind contentKind(std::string_view head);

// One file of a product batch: saved when it exists, holds data, has no aria2c control file
// (PATH.aria2) beside it, and its first bytes are an image or a video.
Verdict judgeProductFile(const std::string& path);

// Whether the file system that holds path has (almost) no room left.
bool diskNearlyFull(const std::string& path);

}  // namespace download
