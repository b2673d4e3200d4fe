#include "download/livewatch.h"

#include <algorithm>
#include <thread>

#include <signal.h>

#include "download/childprocess.h"
#include "download/ffmpegprogress.h"
#include "download/liveffmpeg.h"
#include "download/liveprogress.h"
#include "download/liverecording.h"
#include "util/text.h"

namespace download {

namespace {

using Clock = std::chrono::steady_clock;

// The recording thread's poll: it sees a stop request within this time.
constexpr auto pollSlice = std::chrono::milliseconds(250);
// What ffmpeg says when the interrupt ended a read; -xerror then makes its status 1.
constexpr std::string_view interruptedRead = "Immediate exit requested";
// What ffmpeg says when an HLS playlist no longer answers (refused, an error, a timeout): it then
// ends as if the live had ended, with status 0.
constexpr std::string_view playlistLost = "Failed to reload playlist";

// What the watch reads in ffmpeg's output while it runs: the recorded time and figures for the
// row, the segments it opens, and its last words.
class TryOutput {
public:
  TryOutput(Recording& recording, double earlier, const std::optional<ExpectedStart>& expected)
      : recording_(recording), progress_(recording, earlier), expected_(expected), startSeen_(!expected) {}

  void read(const std::string& piece, TryEnd& end, const std::stop_token& stop) {
    end.tool.feed(piece);
    segments_.feed(piece);
    if (!startSeen_) checkStart(end);
    tail_ = (tail_ + piece).substr(tail_.size() + piece.size() > 4096 ? tail_.size() + piece.size() - 4096 : 0);
    const std::string time = lastReportedTime(piece);
    const auto seconds = clockSeconds(time);
    if (seconds && *seconds > 0) {
      end.seconds = *seconds;
      if (*seconds > newest_) {
        newest_ = *seconds;
        newestAt_ = Clock::now();
        if (!stop.stop_requested() && recording_.task.state() == util::TaskState::Reconnecting)
          recording_.task.setState(util::TaskState::Downloading);
      }
      end.progress = true;
    }
    progress_.show(piece, time, seconds, stop);
  }

  // When ffmpeg last reported more recorded time (or the try began).
  Clock::time_point newestAt() const { return newestAt_; }
  const std::string& tail() const { return tail_; }
  std::vector<std::string> segments() const { return segments_.got(); }

private:
  // The first segment opened that the playlist listed: the expected one, or another (a misstart).
  void checkStart(TryEnd& end) {
    for (const std::string& opened : segments_.opened()) {
      if (sameSegment(opened, expected_->segment)) {
        startSeen_ = true;
      } else if (std::any_of(expected_->listed.begin(), expected_->listed.end(),
                             [&opened](const std::string& listed) { return sameSegment(listed, opened); })) {
        startSeen_ = true;
        end.misstart = true;
      }
      if (startSeen_) break;
    }
  }

  Recording& recording_;
  LiveProgress progress_;
  const std::optional<ExpectedStart>& expected_;
  bool startSeen_;  // the first segment of the playlist it opened has been looked at
  SegmentLog segments_;
  std::string tail_;  // the last output, for ffmpeg's last words
  double newest_ = 0;               // the most recorded time ffmpeg has reported
  Clock::time_point newestAt_ = Clock::now();
};

// Whether the try is to be ended now, noting why in end; a quiet that is not yet an outage only
// shows on the row.
bool haltDue(TryEnd& end, const std::stop_token& stop, Recording& recording, std::optional<Clock::time_point> giveUpAt,
             const std::optional<QuietLimits>& quiet, Clock::time_point newestAt, Clock::time_point now) {
  if (stop.stop_requested()) {
    end.stopped = true;
    return true;
  }
  if (end.misstart) return true;
  if (giveUpAt && !end.progress && now >= *giveUpAt) {
    end.gaveUp = true;
    return true;
  }
  if (quiet && now - newestAt >= quiet->lost) {
    end.stalled = true;
    return true;
  }
  if (quiet && end.progress && now - newestAt >= quiet->reconnecting &&
      recording.task.state() == util::TaskState::Downloading)
    recording.task.setState(util::TaskState::Reconnecting);
  return false;
}

}  // namespace

bool FfmpegHalt::step(ChildProcess& child, Clock::time_point now) {
  if (interrupts_ == 0) {
    // The stop tool may have sent the first interrupt already.
    if (recording_.haltedGroup.load() != child.pid()) ::kill(-child.pid(), SIGINT);
    interrupts_ = 1;
  } else if (interrupts_ == 1 && now - *since_ > secondInterrupt) {
    ::kill(-child.pid(), SIGINT);
    interrupts_ = 2;
  } else if (!killedAt_ && now - *since_ > gracefulExit) {
    killedAt_ = now;
    ::kill(-child.pid(), SIGKILL);
  } else if (killedAt_ && now - *killedAt_ > killedExit) {
    return false;
  }
  return true;
}

bool FfmpegHalt::interrupted(const ChildProcess& child) const {
  return interrupts_ > 0 || recording_.haltedGroup.load() == child.pid();
}

TryEnd watch(ChildProcess& child, std::stop_token stop, Recording& recording, double earlier,
             std::optional<Clock::time_point> giveUpAt, std::optional<QuietLimits> quiet,
             const std::optional<ExpectedStart>& expected) {
  TryEnd end;
  TryOutput output(recording, earlier, expected);
  FfmpegHalt halt(recording);
  std::string piece;
  for (;;) {
    piece.clear();
    const ChildProcess::Read read = child.read(piece, pollSlice);
    if (read == ChildProcess::Read::Output) {
      output.read(piece, end, stop);
    } else if (child.exited()) {
      end.gone = true;
      break;
    } else if (read == ChildProcess::Read::Closed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto now = Clock::now();
    if (!halt.begun() && haltDue(end, stop, recording, giveUpAt, quiet, output.newestAt(), now)) halt.begin(now);
    if (halt.begun() && !halt.step(child, now)) return end;  // not even SIGKILL ended it
  }
  std::optional<int> status = child.exitCode();
  if (halt.interrupted(child)) {
    end.tool.setInterrupted();
    // The read the interrupt ended is an input error to -xerror; the end is still the interrupt's.
    if (status == 1 && output.tail().find(interruptedRead) != std::string::npos) status = 255;
  }
  end.tool.setExit(status);
  end.lost = !end.stopped && (end.stalled || output.tail().find(playlistLost) != std::string::npos);
  end.segments = output.segments();
  return end;
}

}  // namespace download
