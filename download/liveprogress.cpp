/*
 * Adds the size and seconds of a recording's earlier parts to what ffmpeg reports for the running
 * one, then passes the sums to the row.
 */
#include "download/liveprogress.h"

#include <filesystem>
#include <mutex>

#include "download/ffmpegprogress.h"
#include "download/liverecording.h"

namespace download {

LiveProgress::LiveProgress(Recording& recording, double earlier) : recording_(recording), earlier_(earlier) {
  std::lock_guard lock(recording.partsMutex);
  for (const Part& part : recording.parts) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(part.path, ec);
    if (!ec) earlierBytes_ += static_cast<long long>(size);
  }
}

void LiveProgress::show(const std::string& piece, const std::string& time, const std::optional<double>& seconds,
                        const std::stop_token& stop) {
  // With 60 earlier seconds and 5 reported, the row gets clockText(65).
  if (!time.empty() && !stop.stop_requested())
    recording_.task.setProgress(earlier_ > 0 && seconds ? clockText(earlier_ + *seconds) : time);
  if (figures_.feed(piece) && !stop.stop_requested()) {
    util::TransferFigures shown = figures_.figures();
    // A negative size stays negative; adding earlierBytes_ could make it look real.
    if (shown.bytes >= 0) shown.bytes += earlierBytes_;
    recording_.task.setFigures(shown);
  }
}

}  // namespace download
