#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace util {

// One parsed JSON document, queried by path ("a.b[2].c", "[0]", "" for the whole document).
// A path that leads nowhere gives an empty text or 0; nothing throws.
class JsonReader {
public:
  JsonReader();
  ~JsonReader();
  JsonReader(JsonReader&&) noexcept;
  JsonReader& operator=(JsonReader&&) noexcept;

  // False for invalid or empty text and for the literal null; the previous document is gone either way.
  // What JavaScript reads is read as it reads it: a lone surrogate escape as U+FFFD, a number beyond
  // double range as an infinity, a wide integer as its nearest double.
  bool parse(std::string_view text);
  // Whether the last parse failed only because arrays and objects were nested deeper than
  // depthLimit levels.
  bool tooDeep() const;
  static constexpr std::size_t depthLimit = 1024;
  // The value by JavaScript's to-string rules (asJson: compact JSON); empty for no value or null.
  std::string textAt(std::string_view path, bool asJson = false) const;
  // Length of the array at path, else 0.
  std::size_t countAt(std::string_view path) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace util
