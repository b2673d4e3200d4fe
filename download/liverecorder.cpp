#include "download/liverecorder.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "download/childprocess.h"
#include "download/livethreads.h"
#include "download/processrunner.h"
#include "download/taskjournal.h"
#include "util/frontend.h"
#include "util/safename.h"
#include "util/settings.h"
#include "util/text.h"

namespace download {

namespace {

using Clock = std::chrono::steady_clock;

const std::string recordingText = util::state::downloading;
const std::string doneText = util::state::done;
const std::string failedText = util::state::failed;
const std::string noSelectionText = "请先选择要操作的任务项";
const std::string badPidText = "PID不正确，无法完成任务";

// How long a recording may take to close its file after the interrupt, and then after SIGKILL.
constexpr auto gracefulExit = std::chrono::seconds(15);
constexpr auto killedExit = std::chrono::seconds(3);
// The recording thread's poll: it sees a stop request within this time.
constexpr auto pollSlice = std::chrono::milliseconds(250);

// The process id of column 9: a plain decimal number, anything else reads as 0.
int pidFromText(const std::string& text) {
  if (text.empty() || text.size() > 9) return 0;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The task ID names the working file; it passes the same guard as every name taken from a page.
std::string taskName(const util::TaskList& list, int row) {
  return util::safeFileName(list.cell(row, util::column::taskId), util::fileStemBytes);
}

// One recording. Its completion steps belong to whoever claims it first: the recording thread at
// ffmpeg's natural end, or the stop path.
struct Recording {
  explicit Recording(int r) : row(r) {}

  bool claim() {
    bool expected = false;
    return claimed.compare_exchange_strong(expected, true);
  }

  const int row;
  int entry = -1;                      // in the live thread list; set under the recorder's lock
  std::atomic<bool> claimed{false};    // someone owns the completion steps
  std::atomic<bool> completed{false};  // the completion steps have run
  std::atomic<bool> interrupted{false};  // the stop tool has signalled ffmpeg's group
  std::atomic<bool> ffmpegGone{false};   // ffmpeg has exited (or never started)
  std::atomic<bool> over{false};         // the thread is done with ffmpeg, one way or the other
};

}  // namespace

struct LiveRecorder::State {
  explicit State(util::Frontend& f) : frontend(f) {}

  std::shared_ptr<Recording> find(int row) const {
    std::lock_guard lock(mutex);
    const auto it = recordings.find(row);
    return it == recordings.end() ? nullptr : it->second;
  }

  void stopRecordings(const std::vector<std::shared_ptr<Recording>>& wanted, bool pump);

  util::Frontend& frontend;
  mutable std::mutex mutex;
  std::map<int, std::shared_ptr<Recording>> recordings;
  // Declared last, so that its threads are joined before anything they use goes.
  LiveThreads threads;
};

namespace {

// Column 6: the recorded time of the first progress report in a piece of ffmpeg's output.
void showProgress(util::TaskList& list, int row, const std::string& piece) {
  const std::string time = trimmed(util::textBetween(piece, "time=", " bitrate="));
  if (!time.empty()) list.setCell(row, util::column::progress, time);
}

// Status, move to the save folder, notice: once per recording, after ffmpeg has gone.
void complete(util::Frontend& frontend, Recording& recording) {
  util::TaskList& list = frontend.taskList(util::ListKind::Live);
  const int row = recording.row;
  const std::string file = frontend.runDir() + "/Download/" + taskName(list, row) + ".mp4";
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // An ffmpeg that could not open the stream leaves no file: that is a failure, not a recording.
  const bool recorded = !ec && size > 0;
  list.setCell(row, util::column::state, recorded ? doneText : failedText);
  if (!recorded && !ec && recording.ffmpegGone.load()) deleteFile(file);  // an empty leftover
  const std::string title = list.cell(row, util::column::name);
  // A file that ffmpeg may still be writing stays where it is.
  if (recorded && recording.ffmpegGone.load() && title != list.cell(row, util::column::taskId)) {
    const std::string destination =
        frontend.settings().saveDir() + "/" + util::safeFileName(title, util::fileStemBytes) + ".mp4";
    moveToFreeName(file, destination, &frontend);
  }
  if (recording.ffmpegGone.load()) unjournalTask(frontend.runDir(), taskName(list, row));
  frontend.playNotice();
  recording.completed.store(true);
}

std::vector<std::string> ffmpegArguments(const util::TaskList& list, int row, const std::string& address) {
  const std::string output = "Download/" + taskName(list, row) + ".mp4";
  if (list.cell(row, util::column::format) == ".flv") return {"Bin/ffmpeg", "-i", address, "-y", output};
  return {"Bin/ffmpeg", "-i", address, "-c", "copy", "-f", "mpegts", "-y", output};
}

// Reads ffmpeg's output until it exits. Once the thread is asked to end it no longer touches the
// row, but it keeps draining the pipe (so that ffmpeg never blocks or dies on a full or broken pipe
// while it closes its file) and makes sure ffmpeg goes: SIGINT when the stop tool could not be
// sent, SIGKILL when the file is still not closed after gracefulExit.
void watch(ChildProcess& child, std::stop_token stop, Recording& recording, util::TaskList& list) {
  std::string piece;
  std::optional<Clock::time_point> stopSeen;
  std::optional<Clock::time_point> killedAt;
  for (;;) {
    piece.clear();
    const ChildProcess::Read read = child.read(piece, pollSlice);
    if (read == ChildProcess::Read::Output) {
      if (!stop.stop_requested()) showProgress(list, recording.row, piece);
    } else if (child.exited()) {
      recording.ffmpegGone.store(true);
      return;
    } else if (read == ChildProcess::Read::Closed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!stop.stop_requested()) continue;
    const auto now = Clock::now();
    if (!stopSeen) {
      stopSeen = now;
      if (!recording.interrupted.exchange(true)) ::kill(-child.pid(), SIGINT);
    } else if (!killedAt && now - *stopSeen > gracefulExit) {
      killedAt = now;
      ::kill(-child.pid(), SIGKILL);
    } else if (killedAt && now - *killedAt > killedExit) {
      return;  // not even SIGKILL ended it; it is reaped whenever it goes
    }
  }
}

// The recording thread's routine for one row.
void record(util::Frontend& frontend, Recording& recording, std::stop_token stop) {
  util::TaskList& list = frontend.taskList(util::ListKind::Live);
  const std::string address = list.cell(recording.row, util::column::stream);
  ChildProcess child;
  bool started = false;
  // An address that is not a plain web address never reaches ffmpeg (it could name a file or a
  // device, or pass for an option).
  if (!stop.stop_requested() && util::isSafeWebAddress(address)) {
    ChildProcess::Options options;
    options.ownProcessGroup = true;
    options.endSignal = SIGINT;  // so that a recording outliving the program is closed, not cut
    journalTask(frontend.runDir(), TaskJournal::Kind::Live, taskName(list, recording.row),
                util::safeFileName(list.cell(recording.row, util::column::name), util::fileStemBytes));
    started = child.start(ffmpegArguments(list, recording.row, address), options);
  }
  if (started) {
    list.setCell(recording.row, util::column::pid, std::to_string(child.pid()));
    watch(child, stop, recording, list);
  } else {
    recording.ffmpegGone.store(true);
  }
  recording.over.store(true);
  if (recording.claim()) complete(frontend, recording);
}

}  // namespace

void LiveRecorder::State::stopRecordings(const std::vector<std::shared_ptr<Recording>>& wanted, bool pump) {
  util::TaskList& list = frontend.taskList(util::ListKind::Live);
  std::vector<std::shared_ptr<Recording>> mine;
  for (const auto& recording : wanted) {
    if (!recording->claim()) continue;  // already ending by itself or through another stop
    mine.push_back(recording);
    const int pid = pidFromText(list.cell(recording->row, util::column::pid));
    if (pid < 2) {
      frontend.setStatusText(badPidText);
    } else if (!recording->ffmpegGone.load()) {
      const auto ran = runCommand({"Bin/Haltrec", "--pid=\"" + std::to_string(pid) + "\""}, {},
                                  pump ? &frontend : nullptr);
      if (ran) recording->interrupted.store(true);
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
    if (pump)
      util::pumpWait(frontend, 20);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& recording : mine) complete(frontend, *recording);
}

LiveRecorder::LiveRecorder(util::Frontend& frontend) : state_(std::make_unique<State>(frontend)) {}

LiveRecorder::~LiveRecorder() {
  std::vector<std::shared_ptr<Recording>> running;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [row, recording] : state_->recordings)
      if (!recording->claimed.load()) running.push_back(recording);
  }
  // The owner is going away: no events are run for it any more.
  state_->stopRecordings(running, false);
}

void LiveRecorder::startRecording(int row) {
  if (row < 0) return;
  auto recording = std::make_shared<Recording>(row);
  std::lock_guard lock(state_->mutex);
  // A row is recorded once; a finished row is not restarted.
  if (!state_->recordings.emplace(row, recording).second) return;
  util::Frontend& frontend = state_->frontend;
  recording->entry = state_->threads.startThread(
      [&frontend, recording](std::stop_token stop, int) { record(frontend, *recording, stop); }, row);
}

void LiveRecorder::stopRecording(int row) {
  util::Frontend& frontend = state_->frontend;
  const util::TaskList& list = frontend.taskList(util::ListKind::Live);
  if (row < 0 || row >= list.rowCount()) {
    frontend.setStatusText(noSelectionText);
    return;
  }
  if (list.cell(row, util::column::state) != recordingText) return;
  // A row that no recording of ours belongs to has no ffmpeg to stop.
  if (const auto recording = state_->find(row)) state_->stopRecordings({recording}, true);
}

bool LiveRecorder::finished(int row) const {
  const auto recording = state_->find(row);
  return !recording || recording->completed.load();
}

}  // namespace download
