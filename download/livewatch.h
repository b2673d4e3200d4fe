#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "download/hlsstart.h"
#include "download/verdict.h"

namespace download {

class ChildProcess;
struct Recording;

// How ffmpeg is brought to an end (a stop, or a try that is given up): the interrupt, a second one
// after secondInterrupt (ffmpeg ignores the first while it is blocked in a read, the second ends
// that read), SIGKILL after gracefulExit, and giving up on it killedExit later. The fragments and
// the packets flushed as they come keep the data in every case.
inline constexpr auto secondInterrupt = std::chrono::seconds(3);
inline constexpr auto gracefulExit = std::chrono::seconds(10);
inline constexpr auto killedExit = std::chrono::seconds(3);

// Brings one ffmpeg of a recording to its end, step by step from the moment it is begun.
class FfmpegHalt {
public:
  explicit FfmpegHalt(const Recording& recording) : recording_(recording) {}

  bool begun() const { return since_.has_value(); }
  void begin(std::chrono::steady_clock::time_point now) { since_ = now; }
  // Takes the step that is due at now (the first one at once, unless the stop tool has sent that
  // interrupt already). False once not even SIGKILL has ended it within killedExit: it is left to be
  // reaped whenever it goes.
  bool step(ChildProcess& child, std::chrono::steady_clock::time_point now);
  // An interrupt of ours or the stop tool's reached it.
  bool interrupted(const ChildProcess& child) const;

private:
  const Recording& recording_;
  std::optional<std::chrono::steady_clock::time_point> since_;
  int interrupts_ = 0;
  std::optional<std::chrono::steady_clock::time_point> killedAt_;
};

// How one try of ffmpeg went.
struct TryEnd {
  ToolEnd tool{"ffmpeg"};
  bool gone = false;      // ffmpeg has exited
  bool stopped = false;   // the thread was asked to end
  bool gaveUp = false;    // the reconnect window closed before this try got the stream
  bool stalled = false;   // no new data came for the stall limit and the reconnect window
  bool lost = false;      // the stream went away before its end (stalled, or the playlist lost)
  bool progress = false;  // ffmpeg reported recorded time: the stream came
  bool misstart = false;  // it began with another segment than the one asked for
  double seconds = 0;     // the recorded time it reported last
  std::vector<std::string> segments;  // HLS: the segments it got, oldest first
};

// How long an HLS try may go without new data: ffmpeg itself waits for a playlist that stops
// updating, reloading it again and again, so the recorder watches the recorded time instead.
struct QuietLimits {
  std::chrono::steady_clock::duration reconnecting;  // then the row shows that the stream is being waited for
  std::chrono::steady_clock::duration lost;          // then the try is ended as an outage
};

// Reads ffmpeg's output until it exits. Column 6 shows the recorded time, counting the parts before
// (earlier seconds). Once the thread is asked to end it no longer touches the row, but it keeps
// draining the pipe (so that ffmpeg never blocks or dies on a full or broken pipe while it closes
// its file) and brings ffmpeg to its end. A try that has not got the stream by giveUpAt is ended
// the same way, and so is one that got no new data within quiet.lost, and one that opens another
// segment of the playlist first than the one expected.
TryEnd watch(ChildProcess& child, std::stop_token stop, Recording& recording, double earlier,
             std::optional<std::chrono::steady_clock::time_point> giveUpAt, std::optional<QuietLimits> quiet,
             const std::optional<ExpectedStart>& expected);

}  // namespace download
