#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "download/replayend.h"
#include "download/runningreplay.h"
#include "util/tasklist.h"

namespace util {
class Frontend;
}

namespace download {

// The replay queue behind btnDownloadReplay: downloads the waiting "回放" rows of lstVideo one at a
// time, top first, until none is left, in default mode (one ffmpeg copy of the stream) or repair
// mode (the playlist's segments fetched by aria2c and joined by ffmpeg). A press runs on the thread
// that calls start() until the queue is done; the window presses from a thread of its own and goes
// on meanwhile, so a second press, a deletion or a new row may come from another thread while it runs.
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

  // btnDownloadReplay: refused with the busy text while a press runs (on any thread); returns when
  // the queue has no waiting row left (or a task stopped it). After the waiting rows it takes the
  // rows that ended "下载失败" once more, each once per press.
  void start();
  // start() in two steps, for a press that runs on another thread than the one that takes it:
  // claimPress gives the busy text and false while a press runs; runClaimedPress then runs the
  // claimed press to its end.
  bool claimPress();
  void runClaimedPress();
  // Whether a download runs now; any thread.
  bool busy() const { return busy_.load(); }
  // The task ID of the running download; empty when idle. Its row must not be deleted. Any thread.
  std::string runningTask() const;

  // btnDelTask for the task taskId: refused (false) for the task the queue runs or has just
  // picked; otherwise its row goes from list, and a failed try it journaled no longer comes back at
  // the next start (its files in Download/ stay). Any thread; a pick never meets it halfway.
  bool deleteTask(util::TaskList& list, const std::string& taskId);

  void setOverrides(Overrides overrides) { overrides_ = std::move(overrides); }
  // Called after each task, on the queue's thread.
  std::function<void(const Finished&)> onFinished;

private:
  ReplayChoices choices() const;
  struct Pick {
    int row = -1;
    std::optional<util::Task> task;
  };
  // The next row for this press: the first waiting one, else the first failed one; none of tried.
  // The task is read with its row, so that rows that go meanwhile do not change what was picked.
  static Pick pickRow(const util::TaskList& list, const std::set<std::string>& tried);
  // One picked task from its start to its end, written through finishTask; the outcome.
  ReplayOutcome runTask(RunningReplay& task, const Pick& picked, const ReplayChoices& choices);
  // A task whose ID names no file: failed where its row stands.
  ReplayOutcome endUnusableTask(const RunningReplay& task, int row);
  // The mode's ending of the task; it writes nothing of the end.
  ReplayEnding downloadDefault(RunningReplay& task, const ReplayChoices& choices);
  // The one end of a task the queue ran: ending written (endReplay), then settle, the queue's running
  // task cleared and onFinished, all before the frontend hears of the end.
  void finishTask(const RunningReplay& task, const ReplayEnding& ending, const std::function<void()>& settle = {},
                  const std::function<void(util::TaskState)>& markRow = {});
  // What a task's end leaves to its journal entry and its files in Download/.
  void settleTask(const RunningReplay& task, ReplayOutcome outcome, const std::string& stream);

  util::Frontend& frontend_;
  Overrides overrides_;
  // Set for a whole press, so that a second press from another thread is refused at once.
  std::atomic<bool> pressed_{false};
  std::atomic<bool> busy_{false};
  // Guards running_, and a pick together with the setting of running_.
  mutable std::mutex runningMutex_;
  std::string running_;
};

}  // namespace download
