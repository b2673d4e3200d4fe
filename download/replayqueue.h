#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "download/runningreplay.h"
#include "util/tasklist.h"

namespace util {
class Frontend;
}

namespace download {

// The replay queue behind btnDownloadReplay: downloads the waiting "回放" rows of lstVideo one at a
// time, top first, until none is left, in default mode (one ffmpeg copy of the stream) or repair
// mode (the playlist's segments fetched by aria2c and joined by ffmpeg). Runs on the window's thread;
// the window's events keep running while the tools work, so start() may be entered again meanwhile.
class ReplayQueue {
public:
  // What a run may choose instead of the settings (fetchora-cli's flags); unset ones follow them.
  struct Overrides {
    std::optional<bool> defaultMode;
    std::optional<bool> saveParts;
    std::optional<int> threadCount;
    std::optional<std::string> saveDir;
  };
  struct Finished {
    std::string task;
    ReplayOutcome outcome;
    std::string savedPath;  // empty when nothing was saved
  };

  explicit ReplayQueue(util::Frontend& frontend);

  // btnDownloadReplay: refused with the busy text while a download runs; returns when the queue
  // has no waiting row left (or a task stopped it). After the waiting rows it takes the rows that
  // ended "下载失败" once more, each once per press.
  void start();
  bool busy() const { return busy_; }
  // The task ID of the running download; empty when idle. Its row must not be deleted.
  const std::string& runningTask() const { return running_; }

  // A row the user deleted: a failed try it journaled no longer comes back at the next start (its
  // files in Download/ stay).
  void forget(const std::string& taskId);

  void setOverrides(Overrides overrides) { overrides_ = std::move(overrides); }
  // Called after each task, on the queue's thread.
  std::function<void(const Finished&)> onFinished;

private:
  ReplayChoices choices() const;
  // The next row for this press: the first waiting one, else the first failed one; none of tried.
  static int pickRow(const util::TaskList& list, const std::set<std::string>& tried);
  ReplayOutcome downloadDefault(RunningReplay& task, const ReplayChoices& choices);

  util::Frontend& frontend_;
  Overrides overrides_;
  bool busy_ = false;
  std::string running_;
};

}  // namespace download
