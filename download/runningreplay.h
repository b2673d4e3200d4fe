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

}  // namespace download
