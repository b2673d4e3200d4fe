#include "download/liverecorder.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/hlsrecording.h"
#include "download/livecompletion.h"
#include "download/liveflv.h"
#include "download/liverecording.h"
#include "download/livethreads.h"
#include "download/livewatch.h"
#include "download/processrunner.h"
#include "download/taskjournal.h"
#include "download/verdict.h"
#include "util/frontend.h"
#include "util/rules.h"
#include "util/safename.h"
#include "util/text.h"

namespace download {

namespace {

using Clock = std::chrono::steady_clock;

const std::string noSelectionText = "请先选择要操作的任务项";
const std::string badPidText = "PID不正确，无法完成任务";

}  // namespace

struct LiveRecorder::State {
  explicit State(util::Frontend& f) : frontend(f) {}

  std::shared_ptr<Recording> find(const std::string& taskId) const {
    std::lock_guard lock(mutex);
    const auto it = recordings.find(taskId);
    return it == recordings.end() ? nullptr : it->second;
  }

  void stopRecordings(const std::vector<std::shared_ptr<Recording>>& wanted, bool pump);

  util::Frontend& frontend;
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<Recording>> recordings;  // by task ID
  // Declared last, so that its threads are joined before anything they use goes.
  LiveThreads threads;
};

namespace {

// The outages of an FLV live between its connections: since when the stream has been away, and
// since when every try has said that the live is gone.
class FlvOutages {
public:
  // How the live goes on after a connection that ended by itself.
  enum class Next { Retry, Over, Lost };

  explicit FlvOutages(const util::LiveTimings& timings)
      : window_(std::chrono::seconds(timings.reconnectSeconds)), ending_(std::chrono::seconds(timings.endSeconds)) {}

  bool inOutage() const { return inOutage_; }
  // A connection that brings no media by then gives up: the reconnect window has closed.
  std::optional<Clock::time_point> giveUpAt() const {
    std::optional<Clock::time_point> at;
    if (inOutage_) at = outageSince_ + window_;
    return at;
  }

  // The live is over when every try for the ending time said it is gone (404, 403, 410, or an end
  // before any media); it is lost when other failures fill the reconnect window.
  Next after(const FlvConnectionEnd& end, Clock::time_point now) {
    const bool gone = end.httpStatus == 404 || end.httpStatus == 403 || end.httpStatus == 410 ||
                      (end.closed && !end.media);
    if (end.media || !inOutage_) {
      inOutage_ = true;
      outageSince_ = now;
    }
    if (end.media) goneSeen_ = false;
    if (gone) {
      if (!goneSeen_) goneSince_ = now;
      goneSeen_ = true;
      return now - goneSince_ >= ending_ ? Next::Over : Next::Retry;
    }
    goneSeen_ = false;
    return now - outageSince_ >= window_ ? Next::Lost : Next::Retry;
  }

private:
  const Clock::duration window_;
  const Clock::duration ending_;
  bool inOutage_ = false;            // a connection has ended since the stream last came
  Clock::time_point outageSince_{};  // since then, or since the last connection that brought media
  bool goneSeen_ = false;  // every try since goneSince_ has said the live is gone
  Clock::time_point goneSince_{};
};

// An FLV live, one connection after another: the recorder reads the stream itself and feeds
// ffmpeg, part by part. Any end of a connection that the user did not ask for is an outage, tried
// again at once after a connection that brought media, then every retryPause, until the live is
// over or lost (FlvOutages).
void recordFlv(util::Frontend& frontend, Recording& recording, std::stop_token stop, const util::LiveTimings& timings,
               const std::string& task) {
  const util::TaskRow& row = recording.task;
  const std::string download = frontend.runDir() + "/Download/";
  int number = 1;
  bool hadStream = false;
  bool lost = false;  // the stream went away for longer than the window
  FlvConnection connection;
  connection.address = row.streamAddress();
  connection.stallSeconds = timings.stallSeconds;
  connection.nextPart = [&] { return download + livePartName(task, number++); };
  FlvOutages outages(timings);
  while (!stop.stop_requested()) {
    connection.giveUpAt = outages.giveUpAt();
    const FlvConnectionEnd end = recordFlvConnection(connection, recording, stop);
    connection.earlier += end.seconds;
    if (end.newest) connection.after = end.newest;
    hadStream = hadStream || end.media;
    if (end.stopped) {
      if (!end.media && outages.inOutage()) recording.setStoppedInOutage();
      break;
    }
    // Nothing more can be done: ffmpeg left running or failing, a full disk, a stream that never came.
    if (end.leftRunning || end.ffmpegFailed || end.diskFull || !hadStream) break;
    const auto now = Clock::now();
    const FlvOutages::Next next = outages.after(end, now);
    lost = next == FlvOutages::Next::Lost;
    if (next != FlvOutages::Next::Retry) break;
    row.setState(util::TaskState::Reconnecting);
    if (end.media) continue;
    if (stoppedInPause(stop, now)) {
      recording.setStoppedInOutage();
      break;
    }
  }
  if (lost) {
    std::lock_guard lock(recording.partsMutex);
    if (!recording.parts.empty()) recording.parts.back().cut = true;
  }
}

// The recording thread's routine for one row: an FLV live read by the recorder itself, or an HLS
// live recorded by ffmpeg (HlsRecording).
void record(util::Frontend& frontend, Recording& recording, std::stop_token stop) {
  const util::TaskRow& row = recording.task;
  const std::string address = row.streamAddress();
  // An address that is not a plain web address never reaches ffmpeg (it could name a file or a
  // device, or pass for an option).
  if (stop.stop_requested() || !util::isSafeWebAddress(address)) {
    recording.ffmpegGone.store(true);
    recording.over.store(true);
    if (recording.claim()) completeRecording(frontend, recording, false);
    return;
  }
  const std::string& runDir = frontend.runDir();
  const util::LiveTimings timings = util::loadLiveTimings(runDir);
  const std::string task = liveTaskName(row);
  const bool flv = util::streamFormat(address) == ".flv";
  MediaWanted wanted;
  wanted.audio = false;
  // A live's outages (a segment the playlist could not give, a connection that dropped) leave holes
  // that no recording can fill; where they are is not told here.
  wanted.holesExpected = true;
  {
    std::lock_guard lock(recording.partsMutex);
    recording.wanted = wanted;
    recording.transportStream = !flv;
  }
  journalTask(runDir, TaskJournal::Kind::Live, task,
              util::visibleFileName(row.title(), "直播" + row.taskId(), util::fileStemBytes));
  if (flv) {
    recording.ffmpegGone.store(true);
    recordFlv(frontend, recording, stop, timings, task);
    recording.over.store(true);
    if (recording.claim()) completeRecording(frontend, recording, false);
    return;
  }
  HlsRecording(runDir, recording, stop, timings, task, wanted).run();
  recording.over.store(true);
  if (recording.claim()) completeRecording(frontend, recording, false);
}

}  // namespace

void LiveRecorder::State::stopRecordings(const std::vector<std::shared_ptr<Recording>>& wanted, bool pump) {
  std::vector<std::shared_ptr<Recording>> mine;
  for (const auto& recording : wanted) {
    if (!recording->claim()) continue;  // already ending by itself or through another stop
    mine.push_back(recording);
    const int pid = recording->task.processId();
    if (pid < 2) {
      frontend.setStatusText(badPidText);
    } else if (!recording->ffmpegGone.load()) {
      // Noted first: ffmpeg may end on the interrupt before the stop tool has returned.
      recording->haltedGroup.store(pid);
      const auto ran = runCommand({"Bin/Haltrec", "--pid=\"" + std::to_string(pid) + "\""}, {},
                                  pump ? &frontend : nullptr);
      if (!ran) recording->haltedGroup.store(0);
    }
    int entry;
    {
      std::lock_guard lock(mutex);
      entry = recording->entry;
    }
    threads.endThread(entry);
  }
  // ffmpeg closes its file on the interrupt; the file moves only once it has exited.
  const auto due = Clock::now() + gracefulExit + killedExit + std::chrono::seconds(1);
  for (;;) {
    bool waiting = false;
    for (const auto& recording : mine) waiting = waiting || !recording->over.load();
    if (!waiting || Clock::now() > due) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& recording : mine) completeRecording(frontend, *recording, pump);
}

LiveRecorder::LiveRecorder(util::Frontend& frontend) : state_(std::make_unique<State>(frontend)) {}

LiveRecorder::~LiveRecorder() {
  std::vector<std::shared_ptr<Recording>> running;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [taskId, recording] : state_->recordings)
      if (!recording->claimed.load()) running.push_back(recording);
  }
  // The owner is going away: no events are run for it any more.
  state_->stopRecordings(running, false);
}

void LiveRecorder::startRecording(const std::string& taskId) {
  util::Frontend& frontend = state_->frontend;
  const util::TaskRow task(frontend.taskList(util::ListKind::Live), taskId);
  const int row = task.row();
  if (row < 0) return;
  auto recording = std::make_shared<Recording>(task);
  std::lock_guard lock(state_->mutex);
  // A task is recorded once; a finished one is not restarted.
  if (!state_->recordings.emplace(taskId, recording).second) return;
  recording->entry = state_->threads.startThread(
      [&frontend, recording](std::stop_token stop, int) { record(frontend, *recording, stop); }, row);
}

void LiveRecorder::stopRecording(const std::string& taskId) {
  util::Frontend& frontend = state_->frontend;
  const util::TaskRow task(frontend.taskList(util::ListKind::Live), taskId);
  if (task.row() < 0) {
    frontend.setStatusText(noSelectionText);
    return;
  }
  const std::optional<util::TaskState> state = task.state();
  if (state != util::TaskState::Downloading && state != util::TaskState::Reconnecting) return;
  // A row that no recording of ours belongs to has no ffmpeg to stop.
  if (const auto recording = state_->find(taskId)) state_->stopRecordings({recording}, true);
}

bool LiveRecorder::finished(const std::string& taskId) const {
  const auto recording = state_->find(taskId);
  return !recording || recording->completed.load();
}

}  // namespace download
