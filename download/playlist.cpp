#include "download/playlist.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "util/httprequest.h"
#include "util/safename.h"
#include "util/text.h"

namespace download {

namespace {

// The five parts of an address (scheme, authority, path, query, fragment); a part that is absent is
// nullopt, which differs from one that is present and empty ("?" alone is an empty query).
struct AddressParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

AddressParts partsOf(std::string_view text) {
  AddressParts parts;
  // A scheme is a letter, then letters, digits, "+", "-" or ".", before the first ":" that comes
  // ahead of any "/", "?" or "#".
  const std::size_t colon = text.find_first_of(":/?#");
  if (colon != std::string_view::npos && colon > 0 && text[colon] == ':' &&
      std::isalpha(static_cast<unsigned char>(text[0]))) {
    const std::string_view scheme = text.substr(0, colon);
    if (scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
        std::string_view::npos) {
      std::string lowered(scheme);
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      parts.scheme = lowered;
      text.remove_prefix(colon + 1);
    }
  }
  if (text.substr(0, 2) == "//") {
    const std::size_t end = text.find_first_of("/?#", 2);
    parts.authority = std::string(text.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (const std::size_t question = text.find('?'); question != std::string_view::npos) {
    parts.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  parts.path = std::string(text);
  return parts;
}

// A path without its "." and ".." segments, as a server reads it: "/a/b/../c/./d" is "/a/c/d", and
// ".." never climbs above the root.
std::string withoutDotSegments(std::string_view in) {
  std::string out;
  const auto dropLastSegment = [&out] {
    const std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../") {
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t end = in.find('/', 1);
      const std::size_t length = end == std::string_view::npos ? in.size() : end;
      out.append(in.substr(0, length));
      in.remove_prefix(length);
    }
  }
  return out;
}

std::string addressOf(const AddressParts& parts) {
  std::string out;
  if (parts.scheme) out += *parts.scheme + ":";
  if (parts.authority) out += "//" + *parts.authority;
  out += parts.path;
  if (parts.query) out += "?" + *parts.query;
  if (parts.fragment) out += "#" + *parts.fragment;
  return out;
}

// The value of BANDWIDTH in an #EXT-X-STREAM-INF attribute list; 0 when it has none.
long long bandwidthOf(std::string_view tag) {
  std::string_view attributes = tag.substr(tag.find(':') == std::string_view::npos ? tag.size() : tag.find(':') + 1);
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= attributes.size(); ++i) {
    if (i < attributes.size() && attributes[i] == '"') quoted = !quoted;
    if (i < attributes.size() && (quoted || attributes[i] != ',')) continue;
    const std::string_view attribute = util::trimWideSpaces(attributes.substr(start, i - start));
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

// The attributes of a tag, NAME=VALUE separated by commas outside quotes; names and values trimmed
// of spaces, a quoted value without its quotes.
std::map<std::string, std::string> attributesOf(std::string_view list);

// The chosen variant of a master playlist: the one with the highest BANDWIDTH (the first of equals),
// and the audio playlist of its own AUDIO group where that group's rendition has one (the DEFAULT
// one, else the first); empty when its audio is in the variant's own segments.
struct ChosenVariant {
  std::string address;
  std::string audio;
};

ChosenVariant bestVariant(const std::vector<std::string_view>& lines, std::string_view address) {
  ChosenVariant best;
  std::string group;
  long long bestBandwidth = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view tag = util::trimWideSpaces(lines[i]);
    if (tag.substr(0, 18) != "#EXT-X-STREAM-INF:" && tag != "#EXT-X-STREAM-INF") continue;
    const long long bandwidth = bandwidthOf(tag);
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const std::string_view trimmed = util::trimWideSpaces(lines[j]);
      if (trimmed.empty() || trimmed.front() == '#') continue;
      if (bandwidth > bestBandwidth) {
        bestBandwidth = bandwidth;
        best.address = resolveReference(trimmed, address);
        const auto attributes = attributesOf(tag.substr(std::min(tag.size(), std::size_t{18})));
        const auto audio = attributes.find("AUDIO");
        group = audio == attributes.end() ? std::string() : audio->second;
      }
      break;
    }
  }
  if (group.empty()) return best;
  std::string first;
  for (const std::string_view line : lines) {
    const std::string_view tag = util::trimWideSpaces(line);
    if (tag.substr(0, 13) != "#EXT-X-MEDIA:") continue;
    const auto a = attributesOf(tag.substr(13));
    const auto value = [&a](const char* name) { return a.count(name) ? a.at(name) : std::string(); };
    if (value("TYPE") != "AUDIO" || value("GROUP-ID") != group || value("URI").empty()) continue;
    const std::string uri = resolveReference(value("URI"), address);
    if (value("DEFAULT") == "YES") {
      best.audio = uri;
      return best;
    }
    if (first.empty()) first = uri;
  }
  best.audio = first;
  return best;
}

// The seconds of an #EXTINF value ("9.97,title"); 0 when it is no plain number.
double durationOf(std::string_view value) {
  const std::string number(util::trimWideSpaces(value.substr(0, value.find(','))));
  char* end = nullptr;
  const double seconds = std::strtod(number.c_str(), &end);
  return !number.empty() && end == number.c_str() + number.size() && seconds >= 0 && seconds < 1e9 ? seconds : 0;
}

// A decimal number without sign; nullopt for anything else.
std::optional<long long> wholeNumber(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "LENGTH[@OFFSET]"; an offset left out reads as -1 (it follows on from the previous range).
std::optional<ByteRange> byteRangeOf(std::string_view text) {
  text = util::trimWideSpaces(text);
  const std::size_t at = text.find('@');
  const auto length = wholeNumber(util::trimWideSpaces(text.substr(0, at)));
  if (!length || *length == 0) return std::nullopt;
  ByteRange range{*length, -1};
  if (at != std::string_view::npos) {
    const auto offset = wholeNumber(util::trimWideSpaces(text.substr(at + 1)));
    if (!offset) return std::nullopt;
    range.offset = *offset;
  }
  return range;
}

std::map<std::string, std::string> attributesOf(std::string_view list) {
  std::map<std::string, std::string> attributes;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] == '"') quoted = !quoted;
    if (i < list.size() && (quoted || list[i] != ',')) continue;
    const std::string_view attribute = list.substr(start, i - start);
    start = i + 1;
    const std::size_t equals = attribute.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = util::trimWideSpaces(attribute.substr(0, equals));
    std::string_view value = util::trimWideSpaces(attribute.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    attributes.emplace(std::string(name), std::string(value));
  }
  return attributes;
}

// An IV of "0x" (or "0X") and 1 to 32 hex digits as 16 bytes, the digits right-aligned.
std::optional<std::string> ivOf(std::string_view text) {
  if (text.size() < 3 || text.size() > 34 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  const std::string digits = std::string(32 - (text.size() - 2), '0') + std::string(text.substr(2));
  std::string iv(16, '\0');
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = digits[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return std::nullopt;
    iv[i / 2] = static_cast<char>(iv[i / 2] | (i % 2 ? v : v << 4));
  }
  return iv;
}

}  // namespace

std::string resolveReference(std::string_view reference, std::string_view base) {
  const AddressParts r = partsOf(reference);
  const AddressParts b = partsOf(base);
  AddressParts t;
  if (r.scheme) {
    t = r;
    t.path = withoutDotSegments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = withoutDotSegments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = b.path;
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path.front() == '/') {
          t.path = withoutDotSegments(r.path);
        } else if (b.authority && b.path.empty()) {
          t.path = withoutDotSegments("/" + r.path);
        } else {
          const std::size_t slash = b.path.rfind('/');
          t.path = withoutDotSegments((slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path);
        }
        t.query = r.query;
      }
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  t.fragment = r.fragment;
  return addressOf(t);
}

namespace {

// A master playlist: the variant to read in its place, with its audio playlist; code -1 when the
// variant's address is one that is never read.
Playlist masterPlaylist(const std::vector<std::string_view>& lines, std::string_view address) {
  Playlist playlist;
  const ChosenVariant chosen = bestVariant(lines, address);
  playlist.variant = chosen.address;
  if (util::isSafeWebAddress(chosen.audio)) playlist.variantAudio = chosen.audio;
  if (!util::isSafeWebAddress(playlist.variant)) {
    playlist.variant.clear();
    playlist.variantAudio.clear();
    playlist.code = -1;
  }
  return playlist;
}

// A media playlist read line by line: the tags before a segment's address apply to that segment
// (its duration and byte range), or to it and the segments after it (the key, the init section).
class MediaPlaylistReader {
public:
  explicit MediaPlaylistReader(std::string_view address) : address_(address) {}

  // One line, trimmed and not empty.
  void line(std::string_view trimmed) {
    if (trimmed.front() != '#') {
      segment(trimmed);
    } else if (trimmed.substr(0, 8) == "#EXTINF:") {
      duration_ = durationOf(trimmed.substr(8));
    } else if (trimmed.substr(0, 22) == "#EXT-X-TARGETDURATION:") {
      read_.targetSeconds = durationOf(trimmed.substr(22));
    } else if (trimmed == "#EXT-X-DISCONTINUITY") {
      read_.parts.push_back(static_cast<int>(read_.segments.size()));
    } else if (trimmed.substr(0, 22) == "#EXT-X-MEDIA-SEQUENCE:") {
      sequence_ = wholeNumber(util::trimWideSpaces(trimmed.substr(22))).value_or(0);
    } else if (trimmed.substr(0, 17) == "#EXT-X-BYTERANGE:") {
      range_ = byteRangeOf(trimmed.substr(17));
    } else if (trimmed.substr(0, 11) == "#EXT-X-KEY:") {
      keyTag(attributesOf(trimmed.substr(11)));
    } else if (trimmed.substr(0, 11) == "#EXT-X-MAP:") {
      mapTag(attributesOf(trimmed.substr(11)));
    }
  }

  Playlist& read() { return read_; }
  // A key that cannot be used: a METHOD other than AES-128 and NONE, no URI, a bad IV.
  bool unreadableKey() const { return unreadableKey_; }
  // An init section whose address is one that is never fetched.
  bool unsafeMap() const { return unsafeMap_; }

private:
  void segment(std::string_view reference) {
    std::string segment = resolveReference(reference, address_);
    const unsigned long long number = sequence_ + nextSequence_++;
    std::optional<ByteRange> segmentRange = range_;
    if (segmentRange) {
      if (segmentRange->offset < 0) {
        const auto ended = rangeEnds_.find(segment);
        segmentRange->offset = ended == rangeEnds_.end() ? 0 : ended->second;
      }
      rangeEnds_[segment] = segmentRange->offset + segmentRange->length;
    }
    // An address that aria2c could read as more than one address never becomes a segment.
    if (util::isSafeWebAddress(segment)) {
      read_.segments.push_back(std::move(segment));
      read_.durations.push_back(duration_);
      read_.ranges.push_back(segmentRange);
      read_.sequence.push_back(number);
      read_.keyOf.push_back(key_);
      read_.mapOf.push_back(map_);
      read_.keyTagBefore.push_back(keyTag_ && key_ >= 0);
      read_.mapTagBefore.push_back(mapTag_ && map_ >= 0);
    }
    duration_ = 0;
    range_.reset();
    keyTag_ = mapTag_ = false;
  }

  void keyTag(const std::map<std::string, std::string>& a) {
    const auto method = a.find("METHOD");
    keyTag_ = true;
    if (method != a.end() && method->second == "NONE") {
      key_ = -1;
      return;
    }
    if (method == a.end() || method->second != "AES-128" || a.count("URI") == 0 || a.at("URI").empty()) {
      unreadableKey_ = true;
      return;
    }
    PlaylistKey k;
    k.address = resolveReference(a.at("URI"), address_);
    if (a.count("IV")) {
      const std::optional<std::string> iv = ivOf(a.at("IV"));
      if (!iv) unreadableKey_ = true;
      k.iv = iv.value_or(std::string());
    }
    if (!util::isSafeWebAddress(k.address)) unreadableKey_ = true;
    read_.keys.push_back(std::move(k));
    key_ = static_cast<int>(read_.keys.size()) - 1;
  }

  void mapTag(const std::map<std::string, std::string>& a) {
    if (a.count("URI") == 0 || a.at("URI").empty()) return;
    PlaylistMap m;
    m.address = resolveReference(a.at("URI"), address_);
    if (a.count("BYTERANGE")) {
      m.range = byteRangeOf(a.at("BYTERANGE"));
      if (m.range && m.range->offset < 0) m.range->offset = 0;
    }
    if (!util::isSafeWebAddress(m.address)) unsafeMap_ = true;
    read_.maps.push_back(std::move(m));
    map_ = static_cast<int>(read_.maps.size()) - 1;
    mapTag_ = true;
  }

  std::string_view address_;
  Playlist read_;
  bool unreadableKey_ = false;
  bool unsafeMap_ = false;
  // What the tags so far say of the next segment.
  double duration_ = 0;
  std::optional<ByteRange> range_;
  int key_ = -1;
  int map_ = -1;
  bool keyTag_ = false;
  bool mapTag_ = false;
  unsigned long long sequence_ = 0;
  unsigned long long nextSequence_ = 0;
  std::map<std::string, long long, std::less<>> rangeEnds_;  // where the last range of an address ended
};

}  // namespace

Playlist readPlaylistText(std::string_view text, std::string_view address, OpenPlaylist open) {
  Playlist playlist;
  if (text.substr(0, 7) != "#EXTM3U") {
    playlist.code = -1;
    return playlist;
  }
  const std::vector<std::string_view> lines = util::textLines(text);
  if (text.find("#EXT-X-STREAM-INF") != std::string_view::npos) return masterPlaylist(lines, address);
  MediaPlaylistReader reader(address);
  for (const std::string_view line : lines) {
    const std::string_view trimmed = util::trimWideSpaces(line);
    if (!trimmed.empty()) reader.line(trimmed);
  }
  if (reader.unreadableKey()) {
    playlist.code = 4;
    return playlist;
  }
  if (open == OpenPlaylist::Refused && text.find("#EXT-X-ENDLIST") == std::string_view::npos) {
    playlist.code = 2;
    return playlist;
  }
  if (reader.unsafeMap()) {
    playlist.code = -1;
    return playlist;
  }
  Playlist& read = reader.read();
  if (text.find("#EXTINF") == std::string_view::npos) read = Playlist();
  read.parts.push_back(static_cast<int>(read.segments.size()));
  return std::move(read);
}

std::string segmentIv(const Playlist& playlist, std::size_t i) {
  const int key = playlist.keyOf[i];
  if (key >= 0 && !playlist.keys[key].iv.empty()) return playlist.keys[key].iv;
  std::string iv(16, '\0');
  unsigned long long number = playlist.sequence[i];
  for (int at = 15; at >= 8; --at, number >>= 8) iv[at] = static_cast<char>(number & 0xff);
  return iv;
}

Playlist readPlaylist(const std::string& address, const PlaylistFetch& fetch, OpenPlaylist open) {
  const PlaylistFetch get = fetch ? fetch : [](const std::string& url, std::string& servedFrom) {
    return util::toValidUtf8(util::httpRequest(url, {.addressOut = &servedFrom}));
  };
  Playlist failed;
  failed.code = -1;
  // Fetches address and reads what came back against where it came from.
  const auto read = [&get, &failed, open](const std::string& url) {
    std::string servedFrom = url;
    const std::string text = get(url, servedFrom);
    if (servedFrom != url && !util::isSafeWebAddress(servedFrom)) return failed;
    return readPlaylistText(text, servedFrom, open);
  };
  if (!util::isSafeWebAddress(address)) return failed;
  Playlist playlist = read(address);
  if (playlist.variant.empty()) return playlist;
  const std::string variant = playlist.variant;
  const std::string audio = playlist.variantAudio;
  playlist = read(variant);
  // One level only: a master inside a master is no replay.
  if (!playlist.variant.empty()) return failed;
  playlist.variant = variant;
  playlist.variantAudio = audio;
  return playlist;
}

WebPlaylist readWebPlaylist(const std::string& address, OpenPlaylist open) {
  // What the last fetch came to: a master playlist's variant is fetched after the master.
  std::string status, error, servedFrom;
  bool cut = false;
  bool fetched = false;
  const PlaylistFetch fetch = [&](const std::string& url, std::string& from) {
    fetched = true;
    const std::string body = util::httpRequest(
        url, {.statusOut = &status, .addressOut = &from, .errorOut = &error, .bodyCutOut = &cut});
    servedFrom = from;
    return util::toValidUtf8(body);
  };
  WebPlaylist read{readPlaylist(address, fetch, open), {}};
  Playlist& playlist = read.playlist;
  const int httpStatus = std::atoi(status.c_str());
  // A cut answer was never seen whole, whatever its first part looked like.
  if (cut && playlist.code != 0) {
    playlist.code = -6;
    read.problem = std::string("the answer is longer than ") + util::httpBodyLimitText + ", the most that is read";
  } else if (playlist.code == 2) {
    read.problem = "the playlist is still open (no end marker)";
  } else if (playlist.code == 4) {
    read.problem = "the segments are encrypted in a way that cannot be read";
  } else if (playlist.code != -1) {
  } else if (!fetched || !util::isSafeWebAddress(servedFrom)) {
    playlist.code = -2;
    read.problem = fetched ? "unsupported address (a redirect to " + servedFrom + ")"
                           : "unsupported address (only http:// and https:// addresses are read)";
  } else if (status.rfind("711 ", 0) == 0) {
    playlist.code = -3;
    read.problem = error.find("Connection refused") != std::string::npos ? "connection refused"
                                                                          : "no connection (" + error + ")";
  } else if (httpStatus < 100 || httpStatus >= 700) {
    // The numbered texts of a request that got no usable answer.
    playlist.code = -5;
    read.problem = "no answer (" + (error.empty() ? status : error) + ")";
  } else if (httpStatus >= 400) {
    playlist.code = -4;
    read.problem = "HTTP " + status;
  } else {
    read.problem = "not an HLS playlist";
  }
  return read;
}

}  // namespace download
