#include "download/replayend.h"

#include "download/savefolder.h"
#include "util/frontend.h"
#include "util/tasklist.h"

namespace download {

void markReplayFailed(util::Frontend& frontend, const RunningReplay& task) {
  task.setState(util::TaskState::Failed);
  frontend.setStatusText("下载失败，没有保存文件：" + task.title());
}

ReplayOutcome saveReplay(util::Frontend& frontend, RunningReplay& task, const std::string& file,
                         const std::string& saveDir, ReplayMode mode) {
  const SaveResult saved = saveToFolder(file, saveDir, task.fileTitle() + ".mp4");
  task.savedPath = saved.path;
  task.setSavedPath(saved.path);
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

}  // namespace download
