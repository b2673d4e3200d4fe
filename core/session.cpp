#include "core/session.h"

#include "core/worker.h"
#include "download/liverecorder.h"
#include "download/replayqueue.h"

namespace core {

Session::Session(util::Frontend& frontend, capture::CaptureSwitches::Options options)
    : frontend_(frontend),
      recorder_(std::make_unique<download::LiveRecorder>(frontend)),
      switches_(std::make_unique<capture::CaptureSwitches>(frontend, *recorder_, std::move(options))),
      queue_(std::make_unique<download::ReplayQueue>(frontend)),
      replays_(std::make_unique<Worker>()),
      cuts_(std::make_unique<Worker>()),
      stops_(std::make_unique<Worker>()) {}

Session::~Session() { end(); }

void Session::end() {
  // The threads first: their jobs report to the frontend and use the parts below.
  stops_.reset();
  cuts_.reset();
  replays_.reset();
  switches_.reset();
  recorder_.reset();
  queue_.reset();
}

std::optional<util::StartupProblem> Session::checkRunDir(const std::string& runDir,
                                                         const std::vector<util::Tool>& tools, bool location) {
  if (location && util::locationRefused(runDir)) return util::locationProblem();
  if (auto problem = util::missingTool(runDir, tools)) return problem;
  util::ensureDownloadFolder(runDir);
  return std::nullopt;
}

void Session::recover(download::ReturnedRows rows) { download::recoverAtStart(frontend_, rows); }

void Session::pressReplayQueue() {
  if (!queue_->claimPress()) return;
  replays_->post([this] { queue_->runClaimedPress(); });
}

clip::CutResult Session::cut(const clip::CutRequest& request, clip::CutView& view) {
  return clip::runCut(request, frontend_, view);
}

void Session::startCut(clip::CutRequest request, clip::CutView& view,
                       std::function<void(const clip::CutResult&)> ended) {
  cuts_->post([this, request = std::move(request), &view, ended = std::move(ended)] {
    const clip::CutResult result = cut(request, view);
    if (ended) ended(result);
  });
}

void Session::stopRecording(std::string taskId) {
  stops_->post([this, taskId = std::move(taskId)] { recorder_->stopRecording(taskId); });
}

}  // namespace core
