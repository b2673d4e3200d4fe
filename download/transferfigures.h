#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/taskrecord.h"

// What a download has moved so far, read from its tool's output, for the figures a task's row
// shows beside its progress cell. The cell itself never comes from here.
namespace download {

// A size as aria2c writes it ("400KiB", "1.2MiB", "12B"); -1 when text is none.
long long aria2cSize(std::string_view text);

// aria2c's output: its console readout ("[#2089b0 400KiB/33MiB(1%) CN:1 DL:115KiB ETA:4m51s]",
// or "[DL:1.2MiB][#2089b0 400KiB/33MiB(1%)][#...]" while several files run) and its "Download
// complete: PATH" notices, each finished file counted by its size on disk (PATH relative to runDir).
class Aria2cFigures {
public:
  explicit Aria2cFigures(std::string runDir) : runDir_(std::move(runDir)) {}
  // Whether the figures changed with this piece.
  bool feed(std::string_view piece);
  util::TransferFigures figures() const;

private:
  void line(std::string_view text);

  std::string runDir_;
  long long finished_ = 0;  // the files done
  long long running_ = 0;   // what the readout shows of the files still running
  long long rate_ = -1;
  std::string carry_;  // a line not yet ended
};

// ffmpeg's progress reports ("size=    1024kB time=... bitrate=..."): the bytes written, and the rate
// over the last second or more of reports.
class FfmpegFigures {
public:
  using Clock = std::chrono::steady_clock;
  // Whether the figures changed with this piece, read at now.
  bool feed(std::string_view piece, Clock::time_point now = Clock::now());
  util::TransferFigures figures() const;

private:
  long long bytes_ = -1;
  long long rate_ = -1;
  long long markBytes_ = -1;  // the report the rate is measured from
  Clock::time_point markAt_{};
};

// The written bytes of the last report in piece ("size=" or "Lsize="); -1 when it holds none.
long long ffmpegReportedBytes(std::string_view piece);

}  // namespace download
