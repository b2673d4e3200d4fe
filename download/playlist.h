#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace download {

// What an HLS playlist says about a replay.
struct Playlist {
  // 0 read; -1 not a playlist (also when it could not be fetched, or a master lists only masters);
  // 2 still open (no end marker); 4 encrypted segments.
  int code = 0;
  // Absolute address of each media segment, in order; only http(s) addresses without spaces or
  // control characters.
  std::vector<std::string> segments;
  // Each segment's #EXTINF duration in seconds, in the order of segments (0 where it states none).
  std::vector<double> durations;
  // For each discontinuity the number of segments before it, then the total: part K runs from
  // element K-1 (0 for the first) to element K and may be empty.
  std::vector<int> parts;
  // Set by readPlaylistText for a master playlist: the address of its variant with the highest
  // BANDWIDTH, to be read instead.
  std::string variant;
};

// Reads the text of a playlist fetched from address. Line ends may be LF or CR LF.
Playlist readPlaylistText(std::string_view text, std::string_view address);

// Fetches a playlist and reads it; a master playlist's chosen variant is fetched and read in its
// place (one level). fetch returns the body as UTF-8 text and sets servedFrom (which starts as
// address) to the address the body finally came from after redirects, against which its lines
// resolve; by default it is httpRequest's GET.
using PlaylistFetch = std::function<std::string(const std::string& address, std::string& servedFrom)>;
Playlist readPlaylist(const std::string& address, const PlaylistFetch& fetch = {});

// The absolute address of a playlist line: line is the line as it stands, trimmed the same line
// without surrounding spaces. Full addresses stand; "/..." goes after the playlist's scheme and host;
// anything else after the folder of the playlist's path (its query plays no part).
std::string resolvePlaylistLine(std::string_view line, std::string_view trimmed, std::string_view playlistAddress);

}  // namespace download
