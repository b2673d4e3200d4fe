#pragma once

#include <string>
#include <string_view>

#include "util/tasklist.h"

namespace download {

// How one replay download ended: saved (row removed), failed with nothing saved (row kept at
// "下载失败", the queue goes on) or stopped (the queue waits for the next press).
enum class ReplayOutcome { Saved, Failed, Stopped };

// The choices of one download: the settings, or what fetchora-cli was told for its run.
struct ReplayChoices {
  bool defaultMode = false;
  bool saveParts = false;
  int threadCount = 10;
  std::string saveDir;
};

// The running replay: its row of lstVideo (found by its task ID at each use, so that rows above it
// may be deleted while it runs) and where its file went.
class RunningReplay : public util::TaskRow {
public:
  using TaskRow::TaskRow;

  const std::string& id() const { return taskId(); }
  // The title without any ".mp4" (in any letter case), as one file-name stem.
  std::string fileTitle() const;

  std::string savedPath;
};

// ffmpeg's elapsed time in one piece of its output ("00:41:07.52"); empty when it shows none.
std::string replayProgressText(std::string_view piece);

// aria2c's finished segments counted across pieces of its output, as "37.5 % (3 / 8)".
class SegmentProgress {
public:
  explicit SegmentProgress(int total) : total_(total) {}
  // The progress text after piece; empty for a lone "\r".
  std::string take(std::string_view piece);
  int done() const { return done_; }

private:
  int total_;
  int done_ = 0;
};

}  // namespace download
