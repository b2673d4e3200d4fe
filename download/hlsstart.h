#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace download {

// The segment an HLS try is to begin with, and the playlist it was chosen from.
struct ExpectedStart {
  std::string segment;
  std::vector<std::string> listed;
};

// Where the next HLS try of a live recording begins.
struct HlsStart {
  std::optional<int> index;                // the playlist entry (from 0); none: where ffmpeg begins by itself
  std::optional<ExpectedStart> expected;   // the segment it must open first; none: not checked
};

// Reads the live playlist at address as it stands (each step waiting at most readSeconds) and
// chooses where the next try begins, so that it holds no segment twice: right after the newest of
// the segments got (oldest first) that it still lists. When it lists nothing newer yet, the next
// segment is waited for, up to two target durations, but not past the stop nor past windowEnd.
// targetSeconds is the playlist's target duration as last read; it is updated when the playlist
// states one. After two tries in a row that began elsewhere (misstarts) the start is no longer
// checked.
HlsStart chooseHlsStart(const std::string& address, int readSeconds, const std::vector<std::string>& got, int misstarts,
                        double& targetSeconds, const std::stop_token& stop,
                        std::optional<std::chrono::steady_clock::time_point> windowEnd);

}  // namespace download
