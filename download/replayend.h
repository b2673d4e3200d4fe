#pragma once

#include <functional>
#include <optional>
#include <string>

#include "download/runningreplay.h"
#include "util/tasklist.h"

namespace util {
class Frontend;
}

namespace download {

// How a replay was fetched: the two modes show their closing steps in orders of their own.
enum class ReplayMode { Default, Repair };

// The order in which the user sees a replay's end.
enum class ReplayEndOrder {
  StateFirst,      // a failure or a stop: the row's state, then the status that says why
  StatusFirst,     // a playlist that could not be read: the status, then the row's state
  SavedByDefault,  // the status, ".mp4", the chime, then "下载完成"
  SavedByRepair,   // ".mp4", the status, "下载完成", then the chime
};

// How one replay ended, as its mode's ending decides it; endReplay writes it.
struct ReplayEnding {
  ReplayOutcome outcome = ReplayOutcome::Failed;
  std::optional<util::TaskState> state;  // the row's end state; none: the row stays as it is
  std::string status;                    // empty: the status line stays as it is
  bool chimes = false;
  std::optional<util::TaskState> ended;  // what the frontend hears; none: the task waits for the next press
  ReplayEndOrder order = ReplayEndOrder::StateFirst;

  // Nothing saved: the row reads "下载失败" and the queue goes on.
  static ReplayEnding failed(std::string status);
  // Stopped by the user or a signal: the row reads "下载失败" and the press ends.
  static ReplayEnding stopped(std::string status);
  // The playlist could not be read: the row reads "解析出错" and the press ends.
  static ReplayEnding unreadable(std::string status);
  // Back to "准备中...", so that the next press tries it again.
  static ReplayEnding requeued();
  // The program is closing: the row stays as it is, and ends only where it reads failed already.
  static ReplayEnding interrupted(const RunningReplay& task);
};

// The one end of a replay: the status text, the row's end state and type, the chime in end's
// order; the row goes when the replay was saved; then beforeEnded (what the queue must have done by
// the time the frontend hears of the end) and the frontend's taskEnded, when the task ended.
// markRow writes the state where the task's ID cannot find its row (unset: by the ID).
void endReplay(util::Frontend& frontend, const RunningReplay& task, const ReplayEnding& end,
               const std::function<void()>& beforeEnded,
               const std::function<void(util::TaskState)>& markRow = {});

// The end of a download that the verdict passed: file goes to saveDir under the replay's title, and
// the ending's status says where it is; the row is to read "下载完成" and ".mp4" and go. The default
// mode shows the path before it marks the type and chimes before the row reads done; repair mode
// marks the type first and chimes last.
ReplayEnding saveReplay(RunningReplay& task, const std::string& file, const std::string& saveDir, ReplayMode mode);

}  // namespace download
