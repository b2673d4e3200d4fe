#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "download/liverecording.h"

namespace download {

// How one connection to an FLV live address went.
struct FlvConnectionEnd {
  bool stopped = false;       // the thread was asked to end
  bool media = false;         // audio or video came on it
  bool closed = false;        // the server ended its answer cleanly
  long httpStatus = 0;        // the answer's status; 0 when none came
  bool failed = false;        // refused, reset, timed out, or the address could not be used
  bool garbage = false;       // bytes came that are no FLV
  bool stalled = false;       // the stream's time stood still for the stall limit
  bool gaveUp = false;        // the reconnect window closed before media came
  bool ffmpegFailed = false;  // ffmpeg could not be started, or ended while it was fed
  bool diskFull = false;      // ffmpeg said the disk is full
  bool leftRunning = false;   // an ffmpeg did not end even on SIGKILL
  double seconds = 0;         // the recorded time of the parts it made
  std::optional<std::uint32_t> newest;  // the newest media time stamp it recorded
};

// What one connection is to do.
struct FlvConnection {
  std::string address;
  int stallSeconds = 10;  // also the read and connect timeout
  // The next part's file, relative to the run directory (the working directory).
  std::function<std::string()> nextPart;
  double earlier = 0;  // recorded seconds of the parts before, for column 6
  std::optional<std::chrono::steady_clock::time_point> giveUpAt;
  // The newest time stamp recorded before: a connection that starts earlier in the same stream
  // (a server begins with the last key frame) skips what was recorded already.
  std::optional<std::uint32_t> after;
};

// Reads the live at address over one connection and feeds it to ffmpeg through a pipe, one part
// file per run of equal stream parameters: a new codec or codec configuration ends the part and
// starts the next. Each part ends with its ffmpeg and is added to the recording. Column 9 shows the
// running ffmpeg's pid, column 6 the recorded time. Returns when the answer ends, the bytes stop
// being FLV, the stream's time stands still for the stall limit, or the thread is asked to end.
FlvConnectionEnd recordFlvConnection(const FlvConnection& connection, Recording& recording, std::stop_token stop);

}  // namespace download
