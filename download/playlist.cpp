#include "download/playlist.h"

#include <cstdlib>

#include "util/httprequest.h"
#include "util/safename.h"
#include "util/text.h"

namespace download {

namespace {

constexpr std::string_view fullWidthSpace = "\xE3\x80\x80";

std::string_view trimSpaces(std::string_view text) {
  for (;;) {
    if (!text.empty() && text.front() == ' ')
      text.remove_prefix(1);
    else if (text.substr(0, fullWidthSpace.size()) == fullWidthSpace)
      text.remove_prefix(fullWidthSpace.size());
    else if (!text.empty() && text.back() == ' ')
      text.remove_suffix(1);
    else if (text.size() >= fullWidthSpace.size() && text.substr(text.size() - fullWidthSpace.size()) == fullWidthSpace)
      text.remove_suffix(fullWidthSpace.size());
    else
      return text;
  }
}

// The lines of text without empty ones; a CR before the LF belongs to the line end.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// "scheme://authority" of address.
std::string_view originOf(std::string_view address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return address.substr(0, 0);
  const std::size_t end = address.find_first_of("/?#", scheme + 3);
  return address.substr(0, end);
}

// The value of BANDWIDTH in an #EXT-X-STREAM-INF attribute list; 0 when it has none.
long long bandwidthOf(std::string_view tag) {
  std::string_view attributes = tag.substr(tag.find(':') == std::string_view::npos ? tag.size() : tag.find(':') + 1);
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= attributes.size(); ++i) {
    if (i < attributes.size() && attributes[i] == '"') quoted = !quoted;
    if (i < attributes.size() && (quoted || attributes[i] != ',')) continue;
    const std::string_view attribute = trimSpaces(attributes.substr(start, i - start));
    if (attribute.substr(0, 10) == "BANDWIDTH=") {
      const std::string value(attribute.substr(10));
      char* end = nullptr;
      const long long number = std::strtoll(value.c_str(), &end, 10);
      return number > 0 ? number : 0;
    }
    start = i + 1;
  }
  return 0;
}

std::string bestVariant(const std::vector<std::string_view>& lines, std::string_view address) {
  std::string best;
  long long bestBandwidth = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view tag = trimSpaces(lines[i]);
    if (tag.substr(0, 18) != "#EXT-X-STREAM-INF:" && tag != "#EXT-X-STREAM-INF") continue;
    const long long bandwidth = bandwidthOf(tag);
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const std::string_view trimmed = trimSpaces(lines[j]);
      if (trimmed.empty() || trimmed.front() == '#') continue;
      if (bandwidth > bestBandwidth) {
        bestBandwidth = bandwidth;
        best = resolvePlaylistLine(lines[j], trimmed, address);
      }
      break;
    }
  }
  return best;
}

// The seconds of an #EXTINF value ("9.97,title"); 0 when it is no plain number.
double durationOf(std::string_view value) {
  const std::string number(trimSpaces(value.substr(0, value.find(','))));
  char* end = nullptr;
  const double seconds = std::strtod(number.c_str(), &end);
  return !number.empty() && end == number.c_str() + number.size() && seconds >= 0 && seconds < 1e9 ? seconds : 0;
}

}  // namespace

std::string resolvePlaylistLine(std::string_view line, std::string_view trimmed, std::string_view playlistAddress) {
  if (line.substr(0, 4) == "http") return std::string(trimmed);
  const std::string_view origin = originOf(playlistAddress);
  if (line.front() == '/') return std::string(origin) + std::string(trimmed);
  // The folder comes from the path alone: a query may hold "/" as well.
  std::string_view rest = playlistAddress.substr(origin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
  return std::string(origin) + std::string(folder) + "/" + std::string(trimmed);
}

Playlist readPlaylistText(std::string_view text, std::string_view address) {
  Playlist playlist;
  if (text.substr(0, 7) != "#EXTM3U") {
    playlist.code = -1;
    return playlist;
  }
  const std::vector<std::string_view> lines = splitLines(text);
  if (text.find("#EXT-X-STREAM-INF") != std::string_view::npos) {
    playlist.variant = bestVariant(lines, address);
    if (!util::isSafeWebAddress(playlist.variant)) {
      playlist.variant.clear();
      playlist.code = -1;
    }
    return playlist;
  }
  if (text.find("#EXT-X-KEY") != std::string_view::npos) {
    playlist.code = 4;
    return playlist;
  }
  if (text.find("#EXT-X-ENDLIST") == std::string_view::npos) {
    playlist.code = 2;
    return playlist;
  }
  if (text.find("#EXTINF") != std::string_view::npos) {
    double duration = 0;
    for (const std::string_view line : lines) {
      const std::string_view trimmed = trimSpaces(line);
      if (!trimmed.empty() && trimmed.front() != '#' && trimmed.find(".ts") != std::string_view::npos) {
        std::string segment = resolvePlaylistLine(line, trimmed, address);
        // An address that aria2c could read as more than one address never becomes a segment.
        if (util::isSafeWebAddress(segment)) {
          playlist.segments.push_back(std::move(segment));
          playlist.durations.push_back(duration);
        }
        duration = 0;
      } else if (trimmed.substr(0, 8) == "#EXTINF:") {
        duration = durationOf(trimmed.substr(8));
      } else if (trimmed == "#EXT-X-DISCONTINUITY") {
        playlist.parts.push_back(static_cast<int>(playlist.segments.size()));
      }
    }
  }
  playlist.parts.push_back(static_cast<int>(playlist.segments.size()));
  return playlist;
}

Playlist readPlaylist(const std::string& address, const PlaylistFetch& fetch) {
  const PlaylistFetch get = fetch ? fetch : [](const std::string& url, std::string& servedFrom) {
    return util::toValidUtf8(util::httpRequest(url, {.addressOut = &servedFrom}));
  };
  Playlist failed;
  failed.code = -1;
  // Fetches address and reads what came back against where it came from.
  const auto read = [&get, &failed](const std::string& url) {
    std::string servedFrom = url;
    const std::string text = get(url, servedFrom);
    if (servedFrom != url && !util::isSafeWebAddress(servedFrom)) return failed;
    return readPlaylistText(text, servedFrom);
  };
  if (!util::isSafeWebAddress(address)) return failed;
  Playlist playlist = read(address);
  if (playlist.variant.empty()) return playlist;
  const std::string variant = playlist.variant;
  playlist = read(variant);
  // One level only: a master inside a master is no replay.
  if (!playlist.variant.empty()) return failed;
  return playlist;
}

}  // namespace download
