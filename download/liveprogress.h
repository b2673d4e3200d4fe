#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "download/transferfigures.h"

namespace download {

struct Recording;

// What a live row shows while one part's ffmpeg runs: the time recorded so far and the size, both
// counting the parts recorded before this one.
class LiveProgress {
public:
  // earlier: the seconds the recording's earlier parts hold.
  LiveProgress(Recording& recording, double earlier);

  // Shows what piece of ffmpeg's output says (time: its last reported time, seconds: that time in
  // seconds). Once the thread is asked to end it no longer touches the row.
  void show(const std::string& piece, const std::string& time, const std::optional<double>& seconds,
            const std::stop_token& stop);

private:
  Recording& recording_;
  double earlier_;
  long long earlierBytes_ = 0;
  FfmpegFigures figures_;
};

}  // namespace download
