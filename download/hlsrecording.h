#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "download/liverecording.h"
#include "download/livewatch.h"
#include "util/rules.h"

namespace download {

// An HLS live recorded by one ffmpeg try after another while the stream comes back within the
// reconnect window: each try that gets the stream writes the next part file of the recording,
// beginning where the part before ended. Runs on the recording's thread.
class HlsRecording {
public:
  // task: the working files' name (liveTaskName); wanted: what each part is to hold.
  HlsRecording(const std::string& runDir, Recording& recording, std::stop_token stop, const util::LiveTimings& timings,
               std::string task, MediaWanted wanted);

  // Records until the live ends, is lost, the user stops it, or nothing more can be done.
  void run();

private:
  using Clock = std::chrono::steady_clock;

  // One ffmpeg try; whether another is to follow.
  bool tryOnce();
  // How long the try may go without new data: a quiet shorter than two target durations is no stall.
  QuietLimits quietLimits() const;
  // A try that got the stream (or whatever the first try left) becomes the recording's next part.
  void keepPart(const TryEnd& end, const std::string& path);
  // After a try that ended in an outage: whether the window still allows another, after retryPause.
  bool waitForRetry(bool progress);

  const std::string runDir_;
  Recording& recording_;
  const std::stop_token stop_;
  const util::LiveTimings timings_;
  const std::string task_;
  const MediaWanted wanted_;
  const std::string address_;
  const Clock::duration window_;
  int number_ = 1;            // the next part's number
  bool hadStream_ = false;
  double earlier_ = 0;        // recorded seconds of the parts before
  std::optional<Clock::time_point> outageSince_;
  std::vector<std::string> got_;  // the segments the parts got, oldest first (the newest kept)
  double targetSeconds_ = 0;      // the playlist's target duration, as last read
  int misstarts_ = 0;             // tries in a row that began with another segment than asked for
};

}  // namespace download
