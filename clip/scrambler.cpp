#include "clip/scrambler.h"

#include <cstdint>

#include <openssl/evp.h>

#include "util/text.h"

namespace clip {
namespace {

// Fixed values of this build: scrambled addresses made by one build are read back by any other.
constexpr unsigned char mask = 0x5A;
constexpr std::string_view keyWord = "quorvel";
constexpr std::string_view prefix = "quorvel_";
constexpr std::size_t tagLength = 9;
constexpr char digits[] = "0123456789ABCDEF";

// Characters 3 to 11 of the upper-case hex MD5 of the key word; empty when no digest can be had.
std::string tag() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  if (EVP_Digest(keyWord.data(), keyWord.size(), md, &mdLength, EVP_md5(), nullptr) != 1 || mdLength != 16)
    return {};
  std::string hex;
  for (unsigned i = 0; i < mdLength; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 0x0F];
  }
  return hex.substr(2, tagLength);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a piece from its last character backwards, skipping non-digits, up to 16 digits.
std::uint64_t readHex(std::string_view piece) {
  std::uint64_t value = 0;
  int shift = 0;
  for (std::size_t i = piece.size(); i-- > 0 && shift < 64;) {
    int v = hexValue(piece[i]);
    if (v < 0) continue;
    value |= static_cast<std::uint64_t>(v) << shift;
    shift += 4;
  }
  return value;
}

bool prefixAt(std::string_view text, std::size_t p) {
  if (p + prefix.size() > text.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    char c = text[p + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[k]) return false;
  }
  return true;
}

std::string scramble(std::string_view text) {
  std::string out(prefix);
  out.reserve(prefix.size() + text.size() * 2 + tagLength);
  for (unsigned char c : text) {
    unsigned char x = c ^ mask;
    out += digits[x >> 4];
    out += digits[x & 0x0F];
  }
  return out + tag();
}

std::string unscramble(std::string_view text) {
  if (util::trimWideSpaces(text).find(prefix) == std::string_view::npos) return std::string(text);
  std::string rest;
  rest.reserve(text.size());
  for (std::size_t p = 0; p < text.size();) {
    if (prefixAt(text, p)) {
      p += prefix.size();
    } else {
      rest += text[p++];
    }
  }
  const std::string expected = tag();
  const std::size_t tail = std::min(rest.size(), tagLength);
  if (expected.empty() || rest.compare(rest.size() - tail, tail, expected) != 0) return {};
  const std::string_view body(rest.data(), rest.size() - tail);
  std::string plain;
  plain.reserve(body.size() / 2 + 1);
  for (std::size_t p = 0; p < body.size(); p += 2)
    plain += static_cast<char>(static_cast<unsigned char>(readHex(body.substr(p, 2)) & 0xFF) ^ mask);
  return plain;
}

}  // namespace

std::string scrambleText(std::string_view text, Scramble way) {
  return way == Scramble::Hide ? scramble(text) : unscramble(text);
}

}  // namespace clip
