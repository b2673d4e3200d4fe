/*
 * Turns the ways a replay can end into one ReplayEnding value and then carries that value out. The
 * factories and saveReplay only decide what the row, status line and frontend will get; endReplay
 * does the showing, so an ending can be built and returned before the user sees it. saveReplay is
 * the exception in one respect: it moves the file and records its path at once, because the status
 * text needs the final path.
 */
#include "download/replayend.h"

#include <utility>

#include "download/savefolder.h"
#include "util/frontend.h"

namespace download {

ReplayEnding ReplayEnding::failed(std::string status) {
  return {ReplayOutcome::Failed, util::TaskState::Failed, std::move(status), false, util::TaskState::Failed,
          ReplayEndOrder::StateFirst};
}

ReplayEnding ReplayEnding::stopped(std::string status) {
  return {ReplayOutcome::Stopped, util::TaskState::Failed, std::move(status), false, util::TaskState::Failed,
          ReplayEndOrder::StateFirst};
}

ReplayEnding ReplayEnding::unreadable(std::string status) {
  return {ReplayOutcome::Stopped, util::TaskState::Unreadable, std::move(status), false, util::TaskState::Unreadable,
          ReplayEndOrder::StatusFirst};
}

// With no ended state, endReplay skips taskEnded, yet beforeEnded still runs, so the queue can let
// go of the task.
ReplayEnding ReplayEnding::requeued() {
  return {ReplayOutcome::Stopped, util::TaskState::Preparing, {}, false, std::nullopt, ReplayEndOrder::StateFirst};
}

ReplayEnding ReplayEnding::interrupted(const RunningReplay& task) {
  ReplayEnding end{ReplayOutcome::Stopped, std::nullopt, {}, false, std::nullopt, ReplayEndOrder::StateFirst};
  // An optional without a value equals neither state, so ended then stays unset.
  if (const std::optional<util::TaskState> state = task.state();
      state == util::TaskState::Unreadable || state == util::TaskState::Failed)
    end.ended = state;
  return end;
}

void endReplay(util::Frontend& frontend, const RunningReplay& task, const ReplayEnding& end,
               const std::function<void()>& beforeEnded, const std::function<void(util::TaskState)>& markRow) {
  const auto mark = [&] {
    if (!end.state) return;
    if (markRow) markRow(*end.state);
    else task.setState(*end.state);
  };
  const auto say = [&] {
    if (!end.status.empty()) frontend.setStatusText(end.status);
  };
  const auto chime = [&] {
    if (end.chimes) frontend.playNotice();
  };
  switch (end.order) {
    case ReplayEndOrder::StateFirst: mark(); say(); chime(); break;
    case ReplayEndOrder::StatusFirst: say(); mark(); chime(); break;
    case ReplayEndOrder::SavedByDefault: say(); task.setDownloaded(); chime(); mark(); break;
    case ReplayEndOrder::SavedByRepair: task.setDownloaded(); say(); mark(); chime(); break;
  }
  // Removal follows the switch because the steps there still write to the row.
  if (end.outcome == ReplayOutcome::Saved) task.remove();
  if (beforeEnded) beforeEnded();
  if (end.ended) frontend.taskEnded(util::ListKind::Replay, task.id(), *end.ended);
}

ReplayEnding saveReplay(RunningReplay& task, const std::string& file, const std::string& saveDir, ReplayMode mode) {
  const SaveResult saved = saveToFolder(file, saveDir, task.fileTitle() + ".mp4");
  // The copy in the task outlives the row, which endReplay removes; the queue passes it to
  // onFinished afterwards.
  task.savedPath = saved.path;
  task.setSavedPath(saved.path);
  return {ReplayOutcome::Saved, util::TaskState::Done,
          saved.inFolder ? "下载完成，文件保存在：" + saved.path : unwritableFolderText(saved), true,
          util::TaskState::Done, mode == ReplayMode::Default ? ReplayEndOrder::SavedByDefault : ReplayEndOrder::SavedByRepair};
}

}  // namespace download
