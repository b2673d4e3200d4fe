#include "util/safename.h"

#include "util/text.h"

namespace util {

std::string safeFileName(std::string_view name, std::size_t maxBytes) {
  const std::string valid = toValidUtf8(name);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    const std::size_t length = static_cast<std::size_t>(utf8CharLength(c));
    if (c < 0x20 || c == 0x7F) {
      ++i;
      continue;
    }
    // C1 controls (U+0080 to U+009F) are two bytes in UTF-8.
    if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      i += 2;
      continue;
    }
    if (out.size() + length > maxBytes) break;
    if (c == '/' || c == '\\')
      out += '_';
    else
      out.append(valid, i, length);
    i += length;
  }
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

std::string visibleFileName(std::string_view title, const std::string& fallback, std::size_t maxBytes) {
  const bool dots = !title.empty() && title.find_first_not_of('.') == std::string_view::npos;
  std::string name = safeFileName(title, maxBytes);
  return dots || name.front() == '.' ? safeFileName(fallback, maxBytes) : name;
}

bool isSafeWebAddress(std::string_view address) {
  std::size_t rest = 0;
  const auto startsWith = [&](std::string_view scheme) {
    if (address.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      char c = address[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  if (startsWith("https://"))
    rest = 8;
  else if (startsWith("http://"))
    rest = 7;
  else
    return false;
  if (rest >= address.size() || address[rest] == '/' || address[rest] == '?' || address[rest] == '#') return false;
  for (const char ch : address) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace util
