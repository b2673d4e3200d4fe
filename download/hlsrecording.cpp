#include "download/hlsrecording.h"

#include <algorithm>

#include <signal.h>

#include "download/childprocess.h"
#include "download/hlsstart.h"
#include "download/liveffmpeg.h"
#include "download/processrunner.h"
#include "util/fileutil.h"

namespace download {

HlsRecording::HlsRecording(const std::string& runDir, Recording& recording, std::stop_token stop,
                           const util::LiveTimings& timings, std::string task, MediaWanted wanted)
    : runDir_(runDir), recording_(recording), stop_(std::move(stop)), timings_(timings), task_(std::move(task)),
      wanted_(std::move(wanted)), address_(recording.task.streamAddress()),
      window_(std::chrono::seconds(timings.reconnectSeconds)) {}

void HlsRecording::run() {
  while (!stop_.stop_requested() && tryOnce()) {
  }
}

QuietLimits HlsRecording::quietLimits() const {
  // Segments come one target duration apart.
  const auto stall = std::max<Clock::duration>(
      std::chrono::seconds(timings_.stallSeconds),
      std::chrono::milliseconds(static_cast<long long>(2 * targetSeconds_ * 1000)));
  return QuietLimits{stall, stall + window_};
}

bool HlsRecording::tryOnce() {
  const std::string name = livePartName(task_, number_);
  std::optional<Clock::time_point> windowEnd;
  if (outageSince_) windowEnd = *outageSince_ + window_;
  // The playlist as it stands: its target duration, and after an outage where the next part
  // begins, so that it holds no segment twice.
  const HlsStart start =
      chooseHlsStart(address_, timings_.stallSeconds, got_, misstarts_, targetSeconds_, stop_, windowEnd);
  ChildProcess child;
  ChildProcess::Options options;
  options.ownProcessGroup = true;
  options.endSignal = SIGINT;  // so that a recording outliving the program is closed, not cut
  recording_.ffmpegGone.store(false);
  if (!child.start(liveFfmpegArguments(LiveForm::TransportStream, address_, "Download/" + name, timings_.stallSeconds,
                                       start.index),
                   options)) {
    recording_.ffmpegGone.store(true);
    return false;
  }
  recording_.task.setProcessId(child.pid());
  const TryEnd end = watch(child, stop_, recording_, earlier_, windowEnd, quietLimits(), start.expected);
  const std::string path = runDir_ + "/Download/" + name;
  // The playlist moved on between its reading and ffmpeg's: the try goes, and the next one reads
  // it again at once.
  if (end.misstart && end.gone && !end.stopped) {
    deleteFile(path);
    recording_.ffmpegGone.store(true);
    ++misstarts_;
    return true;
  }
  misstarts_ = 0;
  // A try that got the stream is a part; so is whatever the first try left (the verdict judges it).
  if (end.progress || (number_ == 1 && util::holdsData(path)))
    keepPart(end, path);
  else if (end.gone)
    deleteFile(path);
  // Stopped while trying to get the stream back.
  if (end.stopped && !end.progress && outageSince_) recording_.setStoppedInOutage();
  if (!end.gone) return false;  // left running: nothing more can be done here
  recording_.ffmpegGone.store(true);
  // A clean end (HLS end list), a stop, a full disk, a stream that never came, or a stall that has
  // had its window (a try after it would only get the same segments again).
  if (end.stopped || end.gaveUp || end.stalled || (end.tool.endedAsItShould() && !end.lost) ||
      end.tool.reportedDiskFull() || !hadStream_)
    return false;
  return waitForRetry(end.progress);
}

void HlsRecording::keepPart(const TryEnd& end, const std::string& path) {
  Part part;
  part.path = path;
  part.tool = end.tool;
  part.cut = end.lost;
  part.wanted = wanted_;
  part.seconds = end.seconds;
  recording_.addPart(std::move(part));
  got_.insert(got_.end(), end.segments.begin(), end.segments.end());
  if (got_.size() > 64) got_.erase(got_.begin(), got_.end() - 64);
  earlier_ += end.seconds;
  hadStream_ = true;
  ++number_;
}

bool HlsRecording::waitForRetry(bool progress) {
  if (progress || !outageSince_) outageSince_ = Clock::now();
  if (Clock::now() - *outageSince_ >= window_) return false;
  recording_.task.setState(util::TaskState::Reconnecting);
  if (stoppedInPause(stop_, Clock::now())) {
    recording_.setStoppedInOutage();
    return false;
  }
  return Clock::now() - *outageSince_ < window_;
}

}  // namespace download
