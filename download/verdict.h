#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/processrunner.h"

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
  NothingListed,  // a download's list (a replay's playlist) names nothing to fetch
  PiecesMissing,  // pieces of a download (a replay's segments) did not arrive, tried again and all
  Undecryptable,  // a segment did not decrypt with its key
};

// Seconds as the window writes them: one decimal at most, none when whole ("12", "0.6").
std::string secondsText(double seconds);

class ToolEnd;

// The check of one produced file: saved, or a failure with its reason.
struct Verdict {
  Failure failure = Failure::None;
  std::string tool;    // with ToolExit: the tool's name
  int exitStatus = 0;  // with ToolExit: its exit status (128 + N when signal N ended it)
  double seconds = 0;  // a media file's duration as ffprobe reads it; 0 when unknown
  double holeAt = 0;       // with Hole: where the missing stretch begins, in seconds from the file's start
  double holeSeconds = 0;  // with Hole: how long it is
  int missing = 0;          // with PiecesMissing: how many did not arrive
  int total = 0;            // with PiecesMissing: how many were asked for
  std::string address;      // with PiecesMissing (the first missing) and Undecryptable: the piece's address

  // The verdicts that need no file: what the job knew before any file could be judged.
  // Nothing arrived to make a file of (the job was stopped, or its input gave nothing).
  static Verdict nothingArrived() { return {Failure::NoData}; }
  // The job asks for what its input does not hold (a cut that starts past the end of its source).
  static Verdict beyondInput() { return {Failure::CutShort}; }
  // A write of the job's own failed for want of room.
  static Verdict diskFull() { return {Failure::DiskFull}; }
  // Data that came could not be read as the media it is said to be.
  static Verdict unreadable() { return {Failure::Unreadable}; }
  // A tool on the way to the file did not end as it should (its output said the disk was full, or
  // diskFull says so): the file it was to give is not judged.
  static Verdict toolFailed(const ToolEnd& tool, bool diskFull = false);
  // The download's list names nothing to fetch.
  static Verdict nothingListed() { return {Failure::NothingListed}; }
  // missing of total pieces did not arrive, the first of them at address.
  static Verdict piecesMissing(int missing, int total, std::string address);
  // The segment at address did not decrypt.
  static Verdict undecryptable(std::string address);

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
  // The length the job asks for, when it asks for one: a file that passes everything else but is
  // shorter by more than lengthToleranceSeconds is cut short (a clip that stops before its end time).
  std::optional<double> askedSeconds;
  // Where a live recording's parts were joined after outages, in seconds from the file's start: a
  // hole that begins within joinSlackSeconds of one is the outage, not a fault of the file.
  std::vector<double> joins;
  // The input had outages whose places in the file are not known: no hole fails it (streams of
  // different lengths still do).
  bool holesExpected = false;
};

// What the caller of the judge knows of how a file's making ended, beyond what its tool said: the
// judge's explicit inputs, so that no tool's end is made up to steer it.
struct EndKnown {
  // The tool's exit says nothing of the file: the tool is gone (the file is one an earlier run of the
  // program left), or it ended in an outage of its input that the job rode out, or the user stopped
  // the job during such an outage. Only the file, and what the tool said, are judged.
  bool exitIrrelevant = false;
  // The input went away before the job's end (a live that was lost for longer than its reconnect
  // window): a file that passes everything else is cut short all the same.
  bool inputCut = false;
  // A write of the caller's own for the file (a stream it wrote out for the tool) failed for want of
  // room: counted as the tool saying the disk was full.
  bool diskFull = false;
};

// How much shorter than MediaWanted::askedSeconds a file may be: a copy cuts at the packets' times.
inline constexpr double lengthToleranceSeconds = 1.0;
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

// Runs the run directory's ffprobe (ffprobePath) as "ffprobe -v error OPTIONS INPUT", handing its
// output to handler as it arrives; its exit status, or nullopt when it could not start. Every probe
// of the program runs through here. The frontend and onStop are as for runCommand.
std::optional<int> runProbe(const std::string& runDir, const std::vector<std::string>& options, const std::string& input,
                            const OutputHandler& handler, util::Frontend* frontend = nullptr,
                            OnStop onStop = OnStop::RunToEnd);

// Reads path with ffprobe; a frontend's stop leaves the probe alone (OnStop::RunToEnd).
MediaProbe probeMedia(const std::string& runDir, const std::string& path, util::Frontend* frontend = nullptr);

// A recording, replay or clip: saved only when the file holds data, ffprobe reads it with the
// streams asked for and at least wanted.minSeconds, no stream misses a stretch inside (but at the
// joins wanted names) and the streams are of one length, the tool ended as it should (unless known
// says its exit is irrelevant) and, where the whole input was wanted, the tool lost none of it; and
// then, neither is its input known to be cut nor is it shorter than the length asked for.
Verdict judgeMedia(const std::string& runDir, const std::string& path, const MediaWanted& wanted,
                   const ToolEnd& tool, const EndKnown& known, util::Frontend* frontend = nullptr);
// The same, when the caller knows nothing beyond what the tool said.
Verdict judgeMedia(const std::string& runDir, const std::string& path, const MediaWanted& wanted,
                   const ToolEnd& tool, util::Frontend* frontend = nullptr);

// What the first bytes of a file say it holds: one of the image and video kinds that product pages
// carry (JPEG, PNG, GIF, WebP, AVIF/HEIF, MP4/MOV), a web page or JSON answer, or something else.
enum class ContentKind { Media, WebPage, Other };
ContentKind contentKind(std::string_view head);

// One file of a product batch: saved when it exists, holds data, has no aria2c control file
// (PATH.aria2) beside it, and its first bytes are an image or a video. A file left cut short while
// fetcher (the aria2c that fetched it) said the disk was full names the full disk.
Verdict judgeProductFile(const std::string& path, const ToolEnd& fetcher = ToolEnd("aria2c"));

// Whether the file system that holds path has (almost) no room left.
bool diskNearlyFull(const std::string& path);

}  // namespace download
