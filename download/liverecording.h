#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "download/verdict.h"
#include "util/safename.h"
#include "util/tasklist.h"

// The live recorder's record of one recording, shared by its thread, the stop path and the FLV
// reader.
namespace download {

// After an outage the address is tried again this often.
inline constexpr auto retryPause = std::chrono::seconds(3);

// Waits until retryPause after from, or less when the stop comes first; whether it came.
inline bool stoppedInPause(const std::stop_token& stop, std::chrono::steady_clock::time_point from) {
  const auto retryAt = from + retryPause;
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < retryAt)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return stop.stop_requested();
}

// The task ID names the working file; it passes the same guard as every name taken from a page.
inline std::string liveTaskName(const util::TaskRow& task) {
  return util::safeFileName(task.taskId(), util::fileStemBytes);
}

// The working file of part number (from 1): TASK.mp4, TASK.2.mp4, TASK.3.mp4, ...
inline std::string livePartName(const std::string& task, int number) {
  return number == 1 ? task + ".mp4" : task + "." + std::to_string(number) + ".mp4";
}

// One part file of a recording and how its ffmpeg ended.
struct Part {
  std::string path;
  ToolEnd tool{"ffmpeg"};
  bool cut = false;  // the stream went away before its end, though ffmpeg ended as it should
  // What this part holds: parts of the same stream parameters are joined as they are, others only
  // encoded anew.
  MediaWanted wanted;
  std::string parameters;
  double seconds = 0;  // the recorded time ffmpeg reported last
};

// One recording. Its completion steps belong to whoever claims it first: the recording thread at
// the recording's natural end, or the stop path.
struct Recording {
  explicit Recording(util::TaskRow row) : task(std::move(row)) {}

  bool claim() {
    bool expected = false;
    return claimed.compare_exchange_strong(expected, true);
  }

  // The parts and what the recording is to hold, as the recording thread has left them.
  struct Taken {
    std::vector<Part> parts;
    MediaWanted wanted;
    bool transportStream = false;
    bool stoppedInOutage = false;
  };
  Taken taken() const {
    std::lock_guard lock(partsMutex);
    return {parts, wanted, transportStream, stoppedInOutage};
  }
  void addPart(Part part) {
    std::lock_guard lock(partsMutex);
    parts.push_back(std::move(part));
  }
  void setStoppedInOutage() {
    std::lock_guard lock(partsMutex);
    stoppedInOutage = true;
  }

  const util::TaskRow task;
  int entry = -1;                       // in the live thread list; set under the recorder's lock
  std::atomic<bool> claimed{false};     // someone owns the completion steps
  std::atomic<bool> completed{false};   // the completion steps have run
  std::atomic<int> haltedGroup{0};      // the ffmpeg group the stop tool has signalled
  std::atomic<bool> ffmpegGone{false};  // no ffmpeg of this recording is running (between tries too)
  std::atomic<bool> over{false};        // the thread is done with ffmpeg, one way or the other

  mutable std::mutex partsMutex;
  std::vector<Part> parts;  // in recording order; written by the recording thread
  MediaWanted wanted;       // the streams the recording is to hold
  bool transportStream = false;
  bool stoppedInOutage = false;  // the user ended it while the stream was lost: the stop is its end
};

}  // namespace download
