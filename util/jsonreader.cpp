#include "util/jsonreader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <simdjson.h>

namespace util {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An integer token that is valid JSON but lies outside the 64-bit range the parser accepts.
bool isWideInteger(std::string_view token) {
  std::string_view digits = token.starts_with('-') ? token.substr(1) : token;
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  for (char c : digits) {
    if (!isDigit(c)) return false;
  }
  const char* first = token.data();
  const char* last = token.data() + token.size();
  if (token.starts_with('-')) {
    std::int64_t value = 0;
    return std::from_chars(first, last, value).ec == std::errc::result_out_of_range;
  }
  std::uint64_t value = 0;
  return std::from_chars(first, last, value).ec == std::errc::result_out_of_range;
}

// The text with every over-wide integer written as its nearest double, as JavaScript reads it; no
// value when there was none to rewrite.
std::optional<std::string> withWideIntegersAsDoubles(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::size_t j = i + 1;
    if (c == '"') {
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
    } else if (c == '-' || isDigit(c)) {
      while (j < text.size() && (isDigit(text[j]) || std::string_view(".eE+-").find(text[j]) != std::string_view::npos)) ++j;
      const std::string_view token = text.substr(i, j - i);
      double value = 0;
      if (isWideInteger(token) &&
          std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc()) {
        char buffer[32];
        // Always with an exponent: the plain form of such a double would be a wide integer again.
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        out.append(buffer, written.ptr);
        changed = true;
        i = j;
        continue;
      }
    }
    out.append(text.substr(i, j - i));
    i = j;
  }
  if (!changed) return std::nullopt;
  return out;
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

struct JsonReader::Impl {
  simdjson::dom::parser parser;
  element root;
  bool loaded = false;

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
  if (text.empty()) return false;
  element root;
  auto error = impl_->parser.parse(text.data(), text.size(), true).get(root);
  if (error == simdjson::NUMBER_ERROR) {
    try {
      if (const auto rewritten = withWideIntegersAsDoubles(text)) {
        error = impl_->parser.parse(rewritten->data(), rewritten->size(), true).get(root);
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
