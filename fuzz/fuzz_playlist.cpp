// libFuzzer target for the playlist reader: any bytes as a playlist fetched from a fixed address or
// from one the input names. Checks what the download relies on: a known code, segments only on
// success and each one an address that aria2c reads as exactly one address, parts that never go back
// and end at the segment count, and a master's variant that is a safe address too.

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
  return 0;
}
