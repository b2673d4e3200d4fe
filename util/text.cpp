#include "util/text.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <iconv.h>

namespace util {
namespace {

constexpr std::string_view quotePlaceholder = "#引号";

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// True when byte p starts a character of the walk that takes each lead byte together with the
// continuation bytes it announces.
bool startsCharacter(std::string_view text, std::size_t p) {
  if (!isContinuation(static_cast<unsigned char>(text[p]))) return true;
  for (std::size_t back = 1; back <= 3 && back <= p; ++back) {
    auto c = static_cast<unsigned char>(text[p - back]);
    if (isContinuation(c)) continue;
    return utf8CharLength(c) <= static_cast<int>(back);
  }
  return true;
}

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool matchesAt(std::string_view text, std::size_t p, std::string_view marker, bool ignoreCase) {
  if (!ignoreCase) return text.compare(p, marker.size(), marker) == 0;
  for (std::size_t k = 0; k < marker.size(); ++k)
    if (fold(text[p + k]) != fold(marker[k])) return false;
  return true;
}

// First occurrence that starts at index start or later and ends within limit bytes.
std::optional<std::size_t> findForward(std::string_view text, std::string_view marker, std::size_t start,
                                       bool ignoreCase, std::size_t limit = std::string_view::npos) {
  if (marker.empty()) return std::nullopt;
  limit = std::min(limit, text.size());
  if (marker.size() > limit) return std::nullopt;
  const std::size_t last = limit - marker.size();
  for (std::size_t p = start; p <= last; ++p) {
    if (!ignoreCase) {
      p = text.find(marker, p);
      if (p == std::string_view::npos || p > last) return std::nullopt;
    } else if (!matchesAt(text, p, marker, true)) {
      continue;
    }
    if (startsCharacter(text, p)) return p;
  }
  return std::nullopt;
}

// Last occurrence that lies wholly within the first window bytes.
std::optional<std::size_t> findBackward(std::string_view text, std::string_view marker, std::size_t window,
                                        bool ignoreCase) {
  if (marker.empty()) return std::nullopt;
  window = std::min(window, text.size());
  if (marker.size() > window) return std::nullopt;
  for (std::size_t p = window - marker.size() + 1; p-- > 0;) {
    if (!ignoreCase) {
      p = text.rfind(marker, p);
      if (p == std::string_view::npos) return std::nullopt;
    } else if (!matchesAt(text, p, marker, true)) {
      continue;
    }
    if (startsCharacter(text, p)) return p;
  }
  return std::nullopt;
}

// Chooses the occurrence by from: forward from byte n when forwardFrom has a value, else backward
// within a window.
struct Choice {
  bool forward;
  std::size_t value;  // start index for forward, window size for backward
};

std::optional<std::size_t> choose(std::string_view text, std::string_view marker, const Choice& c,
                                  bool ignoreCase) {
  return c.forward ? findForward(text, marker, c.value, ignoreCase)
                   : findBackward(text, marker, c.value, ignoreCase);
}

std::size_t windowBeforeLast(std::size_t length, std::size_t n) { return n >= length ? 0 : length - n; }

// n of a from written as -n, counted unsigned: -INT_MIN does not fit an int.
std::size_t negated(int from) { return static_cast<std::size_t>(-static_cast<std::int64_t>(from)); }

// iconv with a fallback character for what the target cannot hold.
class Converter {
public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // skip(input) tells how many bytes the undecodable or unencodable character at input takes.
  template <typename Skip>
  std::string convert(std::string_view input, std::string_view fallback, Skip skip) const {
    std::string out;
    if (cd_ == reinterpret_cast<iconv_t>(-1) || input.empty()) return out;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    out.resize(input.size() * 2 + 16);
    char* in = const_cast<char*>(input.data());
    std::size_t inLeft = input.size();
    char* o = out.data();
    std::size_t oLeft = out.size();
    while (inLeft > 0) {
      if (iconv(cd_, &in, &inLeft, &o, &oLeft) != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) {
        std::size_t used = static_cast<std::size_t>(o - out.data());
        out.resize(out.size() * 2);
        o = out.data() + used;
        oLeft = out.size() - used;
        continue;
      }
      // EILSEQ or EINVAL: put the fallback in place of one character and go on.
      std::size_t n = std::min<std::size_t>(std::max<std::size_t>(skip(std::string_view(in, inLeft)), 1), inLeft);
      in += n;
      inLeft -= n;
      if (oLeft < fallback.size() + 8) {
        std::size_t used = static_cast<std::size_t>(o - out.data());
        out.resize(out.size() * 2 + fallback.size() + 8);
        o = out.data() + used;
        oLeft = out.size() - used;
      }
      std::memcpy(o, fallback.data(), fallback.size());
      o += fallback.size();
      oLeft -= fallback.size();
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
  }

private:
  iconv_t cd_;
};

std::size_t utf8Skip(std::string_view s) {
  std::size_t n = static_cast<std::size_t>(utf8CharLength(static_cast<unsigned char>(s[0])));
  std::size_t k = 1;
  while (k < n && k < s.size() && isContinuation(static_cast<unsigned char>(s[k]))) ++k;
  return k;
}

std::size_t utf16Skip(std::string_view s) {
  if (s.size() >= 4) {
    unsigned hi = static_cast<unsigned char>(s[0]) | (static_cast<unsigned char>(s[1]) << 8);
    unsigned lo = static_cast<unsigned char>(s[2]) | (static_cast<unsigned char>(s[3]) << 8);
    if (hi >= 0xD800 && hi < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) return 4;
  }
  return 2;
}

// An undecodable GBK character is a lead byte with the byte after it, unless that byte is ASCII: it
// stands for itself then, as in browsers' GBK decoders, so a stray lead byte cannot swallow a quote or
// a space.
std::size_t gbkSkip(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  return lead >= 0x81 && lead <= 0xFE && s.size() >= 2 && static_cast<unsigned char>(s[1]) >= 0x80 ? 2 : 1;
}

std::string cutAtNul(std::string text) {
  if (auto p = text.find('\0'); p != std::string::npos) text.resize(p);
  return text;
}

}  // namespace

int utf8CharLength(unsigned char c) {
  if (c < 0xC2) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF5) return 4;
  return 1;
}

std::string expandQuotePlaceholder(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t p = 0; p < text.size();) {
    if (text.compare(p, quotePlaceholder.size(), quotePlaceholder) == 0) {
      out += '"';
      p += quotePlaceholder.size();
    } else {
      out += text[p++];
    }
  }
  return out;
}

std::string textBefore(std::string_view text, std::string_view marker, int from, bool ignoreCase) {
  Choice c{true, 0};
  if (from > 0) c = {true, static_cast<std::size_t>(from - 1)};
  else if (from == -1) c = {false, text.size()};
  else if (from < -1) c = {false, windowBeforeLast(text.size(), negated(from))};
  auto p = choose(text, marker, c, ignoreCase);
  return p ? std::string(text.substr(0, *p)) : std::string();
}

std::string textAfter(std::string_view text, std::string_view marker, int from, bool ignoreCase) {
  Choice c{false, text.size()};
  if (from > 0) c = {false, windowBeforeLast(text.size(), static_cast<std::size_t>(from))};
  else if (from == -1) c = {true, 0};
  else if (from < -1) c = {true, negated(from) - 1};
  auto p = choose(text, marker, c, ignoreCase);
  return p ? std::string(text.substr(*p + marker.size())) : std::string();
}

std::string textBetween(std::string_view text, std::string_view opening, std::string_view closing, int from,
                        bool ignoreCase) {
  const std::string open = expandQuotePlaceholder(opening);
  const std::string close = expandQuotePlaceholder(closing);
  auto p = findForward(text, open, from > 0 ? static_cast<std::size_t>(from - 1) : 0, ignoreCase);
  if (!p) return {};
  const std::size_t s = *p + open.size();
  auto q = findForward(text, close, s, ignoreCase);
  if (!q) return {};
  return std::string(text.substr(s, *q - s));
}

std::string utf8ToGbk(std::string_view utf8) {
  thread_local const Converter c("CP936", "UTF-8");
  return cutAtNul(c.convert(utf8, "?", utf8Skip));
}

std::string gbkToUtf16(std::string_view gbk, bool dropTerminator) {
  if (gbk.empty()) return {};
  thread_local const Converter c("UTF-16LE", "CP936");
  std::string out = c.convert(gbk, std::string_view("\xFD\xFF", 2), gbkSkip);
  if (!dropTerminator) out.append(2, '\0');
  return out;
}

std::string utf16ToGbk(std::string_view utf16) {
  thread_local const Converter c("CP936", "UTF-16LE");
  return cutAtNul(c.convert(utf16.substr(0, utf16.size() & ~std::size_t{1}), "?", utf16Skip));
}

std::string gbkToUtf8(std::string_view gbk) {
  thread_local const Converter c("UTF-8", "CP936");
  return c.convert(gbk, "\xEF\xBF\xBD", gbkSkip);
}

std::string toValidUtf8(std::string_view bytes) {
  // Each maximal ill-formed subpart becomes one U+FFFD, as Unicode recommends.
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const int len = utf8CharLength(c);
    // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED) hi = 0x9F;
    else if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
    std::size_t k = 1;
    if (len > 1) {
      for (; k < static_cast<std::size_t>(len) && i + k < n; ++k) {
        const unsigned char b = s[i + k];
        if (k == 1 ? (b < lo || b > hi) : !isContinuation(b)) break;
      }
    }
    if (len > 1 && k == static_cast<std::size_t>(len)) {
      out.append(bytes.substr(i, k));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

std::vector<std::string_view> textLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> commaItems(std::string_view text) {
  std::vector<std::string_view> items;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) items.push_back(item);
    start = comma + 1;
  }
  return items;
}

std::string_view trimWideSpaces(std::string_view text) {
  constexpr std::string_view fullWidthSpace = "\xE3\x80\x80";
  for (;;) {
    if (text.starts_with(' '))
      text.remove_prefix(1);
    else if (text.starts_with(fullWidthSpace))
      text.remove_prefix(fullWidthSpace.size());
    else if (text.ends_with(' '))
      text.remove_suffix(1);
    else if (text.ends_with(fullWidthSpace))
      text.remove_suffix(fullWidthSpace.size());
    else
      return text;
  }
}

}  // namespace util
