#include "util/jsonreader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "util/log.h"

namespace util {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A number token exactly as RFC 8259 writes it.
bool isJsonNumber(std::string_view token) {
  std::size_t i = token.starts_with('-') ? 1 : 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < token.size() && isDigit(token[i])) ++i;
    return i - start;
  };
  const std::size_t whole = i;
  const std::size_t wholeDigits = digits();
  if (wholeDigits == 0 || (token[whole] == '0' && wholeDigits > 1)) return false;
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == token.size();
}

// A valid integer token outside the 64-bit range the parser accepts.
bool isWideInteger(std::string_view token) {
  if (token.find_first_of(".eE") != std::string_view::npos) return false;
  const char* first = token.data();
  const char* last = token.data() + token.size();
  if (token.starts_with('-')) {
    std::int64_t value = 0;
    return std::from_chars(first, last, value).ec == std::errc::result_out_of_range;
  }
  std::uint64_t value = 0;
  return std::from_chars(first, last, value).ec == std::errc::result_out_of_range;
}

// For a valid number token that no double holds: true when it is too large (Infinity in JavaScript),
// false when it is too small (it reads as zero).
bool isTooLarge(std::string_view token) {
  const std::string_view magnitude = token.starts_with('-') ? token.substr(1) : token;
  const std::size_t e = magnitude.find_first_of("eE");
  const std::string_view mantissa = magnitude.substr(0, e);
  // The exponent saturates: anything that far out is out of range either way.
  constexpr std::int64_t saturation = 1'000'000'000'000;
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    const bool negative = magnitude[i] == '-';
    if (magnitude[i] == '+' || magnitude[i] == '-') ++i;
    for (; i < magnitude.size() && exponent < saturation; ++i) exponent = exponent * 10 + (magnitude[i] - '0');
    if (negative) exponent = -exponent;
  }
  // The mantissa lies below 10^lead and at or above 10^(lead - 1).
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  std::int64_t lead = 0;
  if (const std::size_t first = whole.find_first_not_of('0'); first != std::string_view::npos) {
    lead = static_cast<std::int64_t>(whole.size() - first);
  } else if (const std::size_t zeros = fraction.find_first_not_of('0'); zeros != std::string_view::npos) {
    lead = -static_cast<std::int64_t>(zeros);
  } else {
    return false;
  }
  return lead + exponent > 0;
}

// The UTF-16 code unit of the \uXXXX escape at text[at], or -1 when there is none.
int codeUnitAt(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const char c = text[k];
    if (!isHexDigit(c)) return -1;
    value = value * 16 + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A number that the repaired text holds as 0 and the document as an infinity, counted by its place
// among all numbers of the text.
struct InfiniteNumber {
  std::size_t ordinal;
  bool negative;
};

struct RepairedText {
  std::string text;
  std::vector<InfiniteNumber> infinities;
};

// The text with what JavaScript reads but the parser refuses rewritten into forms it takes: a lone
// surrogate escape becomes \ufffd (what the string's UTF-8 form holds in its place), an integer beyond
// 64 bits its nearest double, a number beyond double range a 0 noted as an infinity. Valid and invalid
// documents stay so. No value when there was nothing to rewrite.
std::optional<RepairedText> repairedForJavaScript(std::string_view text) {
  RepairedText repaired;
  bool changed = false;
  std::size_t copied = 0;
  const auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    if (!changed) repaired.text.reserve(text.size() + 16);
    changed = true;
    repaired.text.append(text, copied, from - copied);
    repaired.text.append(with);
    copied = to;
  };
  std::size_t numbers = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"';) {
        if (text[i] != '\\') {
          ++i;
          continue;
        }
        const int unit = codeUnitAt(text, i);
        if (isHighSurrogate(unit) && isLowSurrogate(codeUnitAt(text, i + 6))) {
          i += 12;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
          replace(i, i + 6, "\\ufffd");
          i += 6;
        } else {
          i += 2;
        }
      }
      ++i;
    } else if (c == '-' || isDigit(c)) {
      std::size_t j = i + 1;
      while (j < text.size() && (isDigit(text[j]) || std::string_view(".eE+-").find(text[j]) != std::string_view::npos)) ++j;
      const std::string_view token = text.substr(i, j - i);
      if (isJsonNumber(token)) {
        double value = 0;
        const std::errc ec = std::from_chars(token.data(), token.data() + token.size(), value).ec;
        if (ec == std::errc::result_out_of_range && isTooLarge(token)) {
          repaired.infinities.push_back({numbers, token.starts_with('-')});
          replace(i, j, "0");
        } else if (ec == std::errc() && isWideInteger(token)) {
          char buffer[32];
          // Always with an exponent: the plain form of such a double would be a wide integer again.
          const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
          replace(i, j, std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer)));
        }
        ++numbers;
      }
      i = j;
    } else {
      ++i;
    }
  }
  if (!changed) return std::nullopt;
  repaired.text.append(text, copied);
  return repaired;
}

// Writes the infinities into the parsed document in place of their placeholder zeros, walking its
// tape (one word per value, two for a number) in document order. False when the numbers found are
// not the placeholders the repair wrote.
bool markInfinities(simdjson::dom::document& document, const std::vector<InfiniteNumber>& infinities) {
  if (infinities.empty()) return true;
  constexpr auto tag = [](char type) { return static_cast<std::uint64_t>(static_cast<unsigned char>(type)) << 56; };
  std::uint64_t* tape = document.tape.get();
  const std::uint64_t end = tape[0] & simdjson::internal::JSON_VALUE_MASK;
  auto next = infinities.begin();
  std::size_t ordinal = 0;
  for (std::uint64_t i = 1; i + 1 < end && next != infinities.end(); ++i) {
    const char type = static_cast<char>(tape[i] >> 56);
    if (type != 'l' && type != 'u' && type != 'd') continue;
    if (ordinal++ == next->ordinal) {
      if (tape[i] != tag('l') || tape[i + 1] != 0) return false;
      tape[i] = tag('d');
      const double infinity = std::numeric_limits<double>::infinity();
      tape[i + 1] = std::bit_cast<std::uint64_t>(next->negative ? -infinity : infinity);
      ++next;
    }
    ++i;
  }
  return next == infinities.end();
}

// ECMAScript Number::toString: the shortest digits that read back to the same double, plain from
// 1e-6 up to below 1e21, with an exponent outside that range.
void appendNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (value == 0) {
    out += '0';
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  if (std::isinf(value)) {
    out += "Infinity";
    return;
  }
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string digits(1, scientific[0]);
  if (e > 2) digits.append(scientific.substr(2, e - 2));
  const std::string_view exponentText = scientific.substr(e + (scientific[e + 1] == '+' ? 2 : 1));
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += n - 1 >= 0 ? "e+" : "e-";
    out += std::to_string(std::abs(n - 1));
  }
}

double numberOf(element value) {
  switch (value.type()) {
    case element_type::INT64:
      return static_cast<double>(value.get_int64().value_unsafe());
    case element_type::UINT64:
      return static_cast<double>(value.get_uint64().value_unsafe());
    default:
      return value.get_double().value_unsafe();
  }
}

// Callers have checked the type, so the unchecked accessors are safe here.
std::string_view stringOf(element value) { return value.get_string().value_unsafe(); }

// JavaScript's String(value): arrays join their elements with "," (null and nested arrays by the
// same rule), objects give "[object Object]".
void appendText(std::string& out, element value) {
  switch (value.type()) {
    case element_type::STRING:
      out += stringOf(value);
      break;
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      appendNumber(out, numberOf(value));
      break;
    case element_type::BOOL:
      out += value.get_bool().value_unsafe() ? "true" : "false";
      break;
    case element_type::NULL_VALUE:
      break;
    case element_type::OBJECT:
      out += "[object Object]";
      break;
    case element_type::ARRAY: {
      const simdjson::dom::array array = value.get_array().value_unsafe();
      bool first = true;
      for (element item : array) {
        if (!first) out += ',';
        first = false;
        appendText(out, item);
      }
      break;
    }
  }
}

void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Compact JSON as JSON.stringify writes it.
void appendJson(std::string& out, element value) {
  switch (value.type()) {
    case element_type::STRING:
      appendQuoted(out, stringOf(value));
      break;
    case element_type::NULL_VALUE:
      out += "null";
      break;
    case element_type::OBJECT: {
      const simdjson::dom::object object = value.get_object().value_unsafe();
      out += '{';
      bool first = true;
      for (simdjson::dom::key_value_pair field : object) {
        if (!first) out += ',';
        first = false;
        appendQuoted(out, field.key);
        out += ':';
        appendJson(out, field.value);
      }
      out += '}';
      break;
    }
    case element_type::ARRAY: {
      const simdjson::dom::array array = value.get_array().value_unsafe();
      out += '[';
      bool first = true;
      for (element item : array) {
        if (!first) out += ',';
        first = false;
        appendJson(out, item);
      }
      out += ']';
      break;
    }
    case element_type::DOUBLE:
      // JSON.stringify writes a number that is not finite as null.
      if (!std::isfinite(numberOf(value))) {
        out += "null";
        break;
      }
      appendText(out, value);
      break;
    default:
      appendText(out, value);
  }
}

// Stored text keeps a backslash as U+2400; everything handed out gets the backslash back.
void restoreBackslashes(std::string& text) {
  static constexpr std::string_view substitute = "\xE2\x90\x80";
  std::size_t at = text.find(substitute);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find(substitute, from)) {
    out.append(text, from, at - from);
    out += '\\';
    from = at + substitute.size();
  }
  out.append(text, from);
  text = std::move(out);
}

std::optional<element> memberOf(element value, std::string_view name) {
  simdjson::dom::object object;
  if (value.get(object)) return std::nullopt;
  // The last of repeated names wins, as in JavaScript.
  std::optional<element> found;
  for (simdjson::dom::key_value_pair field : object) {
    if (field.key == name) found = field.value;
  }
  return found;
}

std::optional<element> elementOf(element value, std::string_view digits) {
  simdjson::dom::array array;
  if (digits.empty() || digits.size() > 18 || value.get(array)) return std::nullopt;
  std::size_t index = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) return std::nullopt;
  element item;
  if (array.at(index).get(item)) return std::nullopt;
  return item;
}

}  // namespace

static_assert(JsonReader::depthLimit == simdjson::DEFAULT_MAX_DEPTH);

struct JsonReader::Impl {
  simdjson::dom::parser parser;
  element root;
  bool loaded = false;
  bool tooDeep = false;

  std::optional<element> resolve(std::string_view path) const {
    if (!loaded) return std::nullopt;
    std::optional<element> current = root;
    std::size_t i = 0;
    while (current && i < path.size()) {
      if (path[i] == '[') {
        const std::size_t close = path.find(']', i);
        if (close == std::string_view::npos) return std::nullopt;
        current = elementOf(*current, path.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        if (i > 0) {
          if (path[i] != '.') return std::nullopt;
          ++i;
        }
        std::size_t end = i;
        while (end < path.size() && path[end] != '.' && path[end] != '[') ++end;
        if (end == i) return std::nullopt;
        current = memberOf(*current, path.substr(i, end - i));
        i = end;
      }
    }
    return current;
  }
};

JsonReader::JsonReader() : impl_(new (std::nothrow) Impl) {
  // A new reader holds an empty object.
  if (impl_) impl_->loaded = !impl_->parser.parse("{}", 2, true).get(impl_->root);
}

JsonReader::~JsonReader() = default;
JsonReader::JsonReader(JsonReader&&) noexcept = default;
JsonReader& JsonReader::operator=(JsonReader&&) noexcept = default;

bool JsonReader::parse(std::string_view text) {
  if (!impl_) return false;
  impl_->loaded = false;
  impl_->tooDeep = false;
  if (text.empty()) return false;
  element root;
  auto error = impl_->parser.parse(text.data(), text.size(), true).get(root);
  impl_->tooDeep = error == simdjson::DEPTH_ERROR;
  // Only a refused document pays for the repair pass; a clean one is parsed once.
  if (error == simdjson::NUMBER_ERROR || error == simdjson::STRING_ERROR) {
    try {
      if (const auto repaired = repairedForJavaScript(text)) {
        error = impl_->parser.parse(repaired->text.data(), repaired->text.size(), true).get(root);
        if (!error && !markInfinities(impl_->parser.doc, repaired->infinities)) return false;
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (error || root.is_null()) return false;
  impl_->root = root;
  impl_->loaded = true;
  return true;
}

bool JsonReader::tooDeep() const { return impl_ && impl_->tooDeep; }

std::string JsonReader::textAt(std::string_view path, bool asJson) const {
  try {
    if (!impl_) return {};
    const auto value = impl_->resolve(path);
    if (!value || value->is_null()) return {};
    std::string out;
    if (asJson) {
      appendJson(out, *value);
    } else {
      appendText(out, *value);
    }
    restoreBackslashes(out);
    return out;
  } catch (...) {
    log::caught("JSON read");
    return {};
  }
}

std::size_t JsonReader::countAt(std::string_view path) const {
  if (!impl_) return 0;
  const auto value = impl_->resolve(path);
  simdjson::dom::array array;
  if (!value || value->get(array)) return 0;
  return array.size();
}

}  // namespace util
