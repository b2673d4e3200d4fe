#include "download/replayqueue.h"

#include <filesystem>
#include <set>

#include "download/processrunner.h"
#include "download/savefolder.h"
#include "download/segmentedreplay.h"
#include "download/taskjournal.h"
#include "download/verdict.h"
#include "util/fileutil.h"
#include "util/frontend.h"
#include "util/safename.h"
#include "util/settings.h"
#include "util/tasklist.h"

namespace download {

namespace {

// A task ID names files under Download: it must be one plain name that no tool reads as an option.
bool usableTaskId(const std::string& id) {
  return !id.empty() && id.front() != '-' && id.front() != '.' && util::safeFileName(id) == id &&
         id.find_first_of("'\\ ") == std::string::npos;
}

// A read that gets nothing for this long ends it (ffmpeg tries once more, then gives up), so that a
// server that hangs does not hold the queue for good.
constexpr int readTimeoutSeconds = 10;

}  // namespace

void markReplayFailed(util::Frontend& frontend, const RunningReplay& task) {
  task.setState(util::TaskState::Failed);
  frontend.setStatusText("下载失败，没有保存文件：" + task.title());
}

ReplayOutcome saveReplay(util::Frontend& frontend, RunningReplay& task, const std::string& file,
                         const std::string& saveDir, ReplayMode mode) {
  const SaveResult saved = saveToFolder(file, saveDir, task.fileTitle() + ".mp4", &frontend);
  task.savedPath = saved.path;
  const std::string status = saved.inFolder ? "下载完成，文件保存在：" + saved.path : unwritableFolderText(saved);
  if (mode == ReplayMode::Default) {
    frontend.setStatusText(status);
    task.setDownloaded();
    frontend.playNotice();
    task.setState(util::TaskState::Done);
  } else {
    task.setDownloaded();
    frontend.setStatusText(status);
    task.setState(util::TaskState::Done);
    frontend.playNotice();
  }
  task.remove();
  return ReplayOutcome::Saved;
}

ReplayQueue::ReplayQueue(util::Frontend& frontend) : frontend_(frontend) {}

ReplayChoices ReplayQueue::choices() const {
  util::Settings& settings = frontend_.settings();
  ReplayChoices c;
  c.defaultMode = overrides_.defaultMode.value_or(settings.flag(util::Settings::Flag::Mode));
  c.saveParts = overrides_.saveParts.value_or(settings.flag(util::Settings::Flag::SaveBreakVideo));
  c.threadCount = overrides_.threadCount.value_or(settings.threadCount());
  c.saveDir = overrides_.saveDir.value_or(settings.saveDir());
  return c;
}

void ReplayQueue::start() {
  if (busy_) {
    frontend_.setStatusText("其它正在下载，请排队待侯下载...");
    return;
  }
  util::TaskList& list = frontend_.taskList(util::ListKind::Replay);
  // Each task runs at most once per press: the waiting rows first, then those that failed before.
  std::set<std::string> tried;
  while (!frontend_.closing()) {
    const int picked = pickRow(list, tried);
    if (picked < 0) return;
    RunningReplay task(list, util::taskIdAt(list, picked));
    tried.insert(task.id());
    const ReplayChoices c = choices();
    ReplayOutcome outcome = ReplayOutcome::Failed;
    if (!usableTaskId(task.id())) {
      // Without a task ID of its own the row could not be followed; it is marked where it stands.
      std::string title;
      list.changeAt(picked, [&title](util::Task& found) {
        util::setStateOf(found, util::TaskState::Failed);
        title = util::titleOf(found);
      });
      frontend_.setStatusText("下载失败，没有保存文件：" + title);
    } else if (const std::string download = frontend_.runDir() + "/Download";
               !util::ensureDirectory(download) || !util::Settings::usableFolder(download)) {
      // Every mode downloads into Download/ first: a folder that takes no file is said as such
      // before a tool runs, not as a download that got nothing.
      task.setState(util::TaskState::Failed);
      frontend_.setStatusText("下载失败（保存目录无法写入：" + download + "），没有保存文件：" + task.title());
    } else {
      busy_ = true;
      running_ = task.id();
      journalTask(frontend_.runDir(), TaskJournal::Kind::Replay, task.id(), task.fileTitle());
      outcome = c.defaultMode ? downloadDefault(task, c) : downloadSegmented(frontend_, task, c);
      // A program closing leaves its tools' files to the next start.
      if (!frontend_.closing()) unjournalTask(frontend_.runDir(), task.id());
      busy_ = false;
      running_.clear();
      // The task's folder goes with a saved replay once nothing is left in it.
      std::error_code ec;
      if (outcome == ReplayOutcome::Saved) std::filesystem::remove(frontend_.runDir() + "/Download/" + task.id(), ec);
    }
    if (onFinished) onFinished({task.id(), outcome, task.savedPath});
    if (outcome == ReplayOutcome::Stopped) {
      // An unreadable playlist ends its task as well as the press; a task stopped otherwise waits.
      if (task.state() == util::TaskState::Unreadable)
        frontend_.taskEnded(util::ListKind::Replay, task.id(), util::TaskState::Unreadable);
      return;
    }
    frontend_.taskEnded(util::ListKind::Replay, task.id(),
                        outcome == ReplayOutcome::Saved ? util::TaskState::Done : util::TaskState::Failed);
  }
}

int ReplayQueue::pickRow(const util::TaskList& list, const std::set<std::string>& tried) {
  int failed = -1;
  for (int row = 0; row < list.rowCount(); ++row) {
    const std::optional<util::Task> task = list.taskAt(row);
    if (!task || !std::holds_alternative<util::ReplayTaskRecord>(*task)) continue;
    const util::TaskState state = util::stateOf(*task);
    const bool fresh = !tried.count(util::taskIdOf(*task));
    if (state == util::TaskState::Preparing && fresh) return row;
    if (state == util::TaskState::Failed && fresh && failed < 0) failed = row;
  }
  return failed;
}

ReplayOutcome ReplayQueue::downloadDefault(RunningReplay& task, const ReplayChoices& c) {
  const std::string output = task.id() + ".mp4";
  frontend_.setStatusText("【Fetchora】正在拼命下载中...");
  const std::string address = task.streamAddress();
  const std::string source = frontend_.runDir() + "/Download/" + output;
  ToolEnd ffmpeg("ffmpeg");
  if (util::isSafeWebAddress(address)) {
    ffmpeg.setExit(runCommand({"Bin/ffmpeg", "-y", "-rw_timeout", std::to_string(readTimeoutSeconds * 1'000'000),
                               "-i", address, "-c", "copy", "-threads", "4", "-bsf:a",
                               "aac_adtstoasc", "Download/" + output},
                              [&task, &ffmpeg](std::string_view piece) {
                                ffmpeg.feed(piece);
                                const std::string progress = replayProgressText(piece);
                                if (!progress.empty()) task.setProgress(progress);
                              },
                              &frontend_));
    // The program is closing and ffmpeg goes on: its file is not moved while it is written.
    if (frontend_.closing()) return ReplayOutcome::Stopped;
  }
  // A replay is a video; its sound is kept when the stream has one.
  const Verdict verdict = judgeMedia(frontend_.runDir(), source, {true, false, 0.5, true}, ffmpeg, &frontend_);
  if (!verdict.saved()) {
    task.setState(util::TaskState::Failed);
    // What arrived stays in Download/ beside the task's folder; a new press downloads it anew.
    if (util::holdsData(source)) {
      frontend_.setStatusText("下载失败（" + verdict.reason() + "），文件留在：" + source);
    } else {
      deleteFile(source);
      frontend_.setStatusText("下载失败（" + verdict.reason() + "），没有保存文件：" + task.title());
    }
    return ReplayOutcome::Failed;
  }
  return saveReplay(frontend_, task, source, c.saveDir, ReplayMode::Default);
}

}  // namespace download
