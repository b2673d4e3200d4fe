/*
 * Reads the live playlist and settles at which entry the next try begins, polling while that entry
 * is still to be listed. targetSeconds belongs to the caller, so a failed read leaves the earlier
 * value in use.
 */
#include "download/hlsstart.h"

#include <algorithm>
#include <thread>

#include "download/liveffmpeg.h"

namespace download {

HlsStart chooseHlsStart(const std::string& address, int readSeconds, const std::vector<std::string>& got, int misstarts,
                        double& targetSeconds, const std::stop_token& stop,
                        std::optional<std::chrono::steady_clock::time_point> windowEnd) {
  using Clock = std::chrono::steady_clock;
  HlsStart start;
  LivePlaylist playlist = readLivePlaylist(address, readSeconds);
  if (playlist.read && playlist.targetSeconds > 0) targetSeconds = playlist.targetSeconds;
  start.index = playlist.read ? nextStartIndex(playlist.segments, got) : std::nullopt;
  // Nothing newer listed yet: the next segment is waited for, up to two target durations.
  const auto waitUntil =
      Clock::now() + std::chrono::milliseconds(static_cast<long long>(std::max(2.0, 2 * targetSeconds) * 1000));
  // An index equal to the number of segments means nothing newer is listed. A target of 6 seconds
  // allows 12 of waiting, an unknown one (0) allows 2.
  while (start.index && *start.index >= static_cast<int>(playlist.segments.size()) && !stop.stop_requested() &&
         Clock::now() < waitUntil && (!windowEnd || Clock::now() < *windowEnd)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    LivePlaylist again = readLivePlaylist(address, readSeconds);
    // The last playlist that could be read is kept, and start.index still refers to it.
    if (!again.read) break;
    playlist = std::move(again);
    start.index = nextStartIndex(playlist.segments, got);
  }
  if (start.index && !playlist.segments.empty()) {
    // After a wait in vain the index lies past the end: 5 of 5 entries becomes 4, which keeps the
    // lookup below in range.
    start.index = std::min(*start.index, static_cast<int>(playlist.segments.size()) - 1);
    if (misstarts < 2)
      start.expected = ExpectedStart{playlist.segments[static_cast<std::size_t>(*start.index)], playlist.segments};
  }
  return start;
}

}  // namespace download
