// libFuzzer target for the playlist reader: any bytes as a playlist fetched from a fixed address or
// from one the input names. Checks what the download relies on: a known code, segments only on
// success and each one an address that aria2c reads as exactly one address, parts that never go back
// and end at the segment count, and a master's variant that is a safe address too; for keys, init
// sections and byte ranges: one entry per segment in each list, key and map indices that exist,
// safe key and map addresses, keys' IVs of 16 bytes, ranges of some length at no negative offset,
// and a 16-byte IV for every encrypted segment.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "download/playlist.h"
#include "util/safename.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // "ADDRESS\0PLAYLIST" reads PLAYLIST as fetched from ADDRESS.
  const std::size_t nul = input.find('\0');
  const std::string_view address =
      nul == std::string_view::npos ? std::string_view("http://127.0.0.1:8000/live/r/index.m3u8?t=a/b") : input.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? input : input.substr(nul + 1);

  const download::Playlist playlist = download::readPlaylistText(text, address);
  if (playlist.code != 0 && playlist.code != -1 && playlist.code != 2 && playlist.code != 4) std::abort();
  if (playlist.code != 0 && (!playlist.segments.empty() || !playlist.parts.empty() || !playlist.variant.empty()))
    std::abort();
  if (!playlist.variant.empty()) {
    if (!util::isSafeWebAddress(playlist.variant) || !playlist.segments.empty()) std::abort();
    return 0;
  }
  if (playlist.code != 0) return 0;
  for (const std::string& segment : playlist.segments)
    if (!util::isSafeWebAddress(segment) || segment.find('\n') != std::string::npos) std::abort();
  if (playlist.parts.empty() || playlist.parts.back() != static_cast<int>(playlist.segments.size())) std::abort();
  for (std::size_t i = 1; i < playlist.parts.size(); ++i)
    if (playlist.parts[i] < playlist.parts[i - 1]) std::abort();
  const std::size_t n = playlist.segments.size();
  if (playlist.durations.size() != n || playlist.ranges.size() != n || playlist.sequence.size() != n ||
      playlist.keyOf.size() != n || playlist.mapOf.size() != n || playlist.keyTagBefore.size() != n ||
      playlist.mapTagBefore.size() != n)
    std::abort();
  for (const download::PlaylistKey& key : playlist.keys)
    if (!util::isSafeWebAddress(key.address) || (!key.iv.empty() && key.iv.size() != 16)) std::abort();
  for (const download::PlaylistMap& map : playlist.maps)
    if (!util::isSafeWebAddress(map.address) || (map.range && (map.range->length <= 0 || map.range->offset < 0)))
      std::abort();
  for (std::size_t i = 0; i < n; ++i) {
    const int key = playlist.keyOf[i];
    const int map = playlist.mapOf[i];
    if (key < -1 || key >= static_cast<int>(playlist.keys.size()) || map < -1 ||
        map >= static_cast<int>(playlist.maps.size()))
      std::abort();
    if ((playlist.keyTagBefore[i] && key < 0) || (playlist.mapTagBefore[i] && map < 0)) std::abort();
    if (key >= 0 && download::segmentIv(playlist, i).size() != 16) std::abort();
    if (const auto& range = playlist.ranges[i]; range && (range->length <= 0 || range->offset < 0)) std::abort();
    if (!(playlist.durations[i] >= 0)) std::abort();
  }
  return 0;
}
