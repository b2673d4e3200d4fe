#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/captureswitches.h"
#include "clip/clipper.h"
#include "download/leftovers.h"
#include "util/frontend.h"
#include "util/memorytasklist.h"
#include "util/startupchecks.h"

namespace download {
class LiveRecorder;
class ReplayQueue;
}

namespace core {

class Worker;

// What the program runs, put together once for one frontend: the three task lists, the live
// recorder, the capture switches (with their page analysis and product batches), the replay queue,
// the journal's recovery at start and the start-up checks, and the threads that run the work a
// window must not wait for (a press of the replay queue, a cut, the stop of a recording). The window
// and fetchora-cli each make one; everything it runs reports through the frontend, whose taskList()
// hands the core this session's lists.
class Session {
public:
  explicit Session(util::Frontend& frontend, capture::CaptureSwitches::Options options = {});
  // Ends what runs (end()), then the lists go.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The checks a start on runDir makes before anything runs there: the location when asked (no
  // Chinese character, no space), then the tools; Download/ is made when they pass.
  static std::optional<util::StartupProblem> checkRunDir(const std::string& runDir, const std::vector<util::Tool>& tools,
                                                         bool location);
  // The journal's recovery of an earlier run's tasks, on the calling thread.
  void recover(download::ReturnedRows rows = download::ReturnedRows::NotListed);

  // Ends what runs, so that nothing writes the task lists any more; the lists stay, for a view that
  // still listens to them. The frontend says it is closing by then, so that the tools' waits end
  // early (the tools are left to run); work not yet begun does not run. Afterwards only taskList()
  // and frontend() are of use.
  void end();

  util::Frontend& frontend() { return frontend_; }
  // The lists lstGoods, lstVideo and lstLiveVideo show; any thread.
  util::MemoryTaskList& taskList(util::ListKind kind) { return lists_[static_cast<int>(kind)]; }
  download::LiveRecorder& recorder() { return *recorder_; }
  capture::CaptureSwitches& switches() { return *switches_; }
  download::ReplayQueue& replayQueue() { return *queue_; }

  // btnDownloadReplay: the queue runs its press on the session's replay thread; a press while one
  // runs gets the busy text at once. Returns at once; any thread.
  void pressReplayQueue();
  // A cut on the calling thread, for a frontend that waits for it (fetchora-cli).
  clip::CutResult cut(const clip::CutRequest& request, clip::CutView& view);
  // btnCut: the cut on the session's cut thread, reporting to view there; ended is called on that
  // thread after the cut's last report. Returns at once; any thread.
  void startCut(clip::CutRequest request, clip::CutView& view, std::function<void(const clip::CutResult&)> ended);
  // btnStopDownload: the stop of taskId's recording (the stop tool, the wait for ffmpeg, the move to
  // the save folder) on the session's stop thread. Returns at once; any thread.
  void stopRecording(std::string taskId);

private:
  util::Frontend& frontend_;
  // First, so that they go last: everything below writes them.
  util::MemoryTaskList lists_[3];
  std::unique_ptr<download::LiveRecorder> recorder_;
  // After the recorder, so that it goes first: its handler thread starts recordings.
  std::unique_ptr<capture::CaptureSwitches> switches_;
  std::unique_ptr<download::ReplayQueue> queue_;
  // Last, so that they end first, while everything their jobs use is still here.
  std::unique_ptr<Worker> replays_;
  std::unique_ptr<Worker> cuts_;
  std::unique_ptr<Worker> stops_;
};

}  // namespace core
