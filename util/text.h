#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text cutting and code-page conversion. Texts are UTF-8 byte strings; positions count bytes from 1
// and a search never starts inside a multi-byte character. Nothing here throws or reports: a miss is
// an empty text.
namespace util {

// The bytes before the chosen occurrence of marker. from: 0 first occurrence; n > 0 first occurrence
// at byte n or later; -1 last occurrence; -n (n >= 2) last occurrence wholly within the first L - n bytes.
std::string textBefore(std::string_view text, std::string_view marker, int from = 0,
                       bool ignoreCase = false);

// The bytes after the chosen occurrence of marker, to the end. from: 0 last occurrence; n > 0 last
// occurrence wholly within the first L - n bytes; -1 first occurrence; -n (n >= 2) first occurrence
// at byte n or later.
std::string textAfter(std::string_view text, std::string_view marker, int from = 0,
                      bool ignoreCase = false);

// The bytes between the first opening marker at or after byte from and the first closing marker
// after it. "#引号" in either marker stands for a double quote.
std::string textBetween(std::string_view text, std::string_view opening, std::string_view closing,
                        int from = 0, bool ignoreCase = false);

// Replaces every "#引号" by a double quote.
std::string expandQuotePlaceholder(std::string_view text);

// UTF-8 bytes to GBK (CP936). A character GBK cannot hold becomes "?"; the result ends at the first
// NUL character.
std::string utf8ToGbk(std::string_view utf8);
// GBK text to UTF-16LE bytes, with a two-byte zero terminator unless dropTerminator.
std::string gbkToUtf16(std::string_view gbk, bool dropTerminator = false);
// UTF-16LE bytes to GBK, with the same rules as utf8ToGbk.
std::string utf16ToGbk(std::string_view utf16);
// GBK text to UTF-8; undecodable bytes become U+FFFD.
std::string gbkToUtf8(std::string_view gbk);
// Any bytes to valid UTF-8: invalid sequences become U+FFFD, nothing else changes.
std::string toValidUtf8(std::string_view bytes);

// The lines of text without their line ends (LF, or CR LF); a last line without LF is a line, an
// empty text has none. Empty lines inside the text are kept.
std::vector<std::string_view> textLines(std::string_view text);

// text without the blanks (spaces, tabs, carriage returns, line feeds) at both ends.
std::string_view trimmed(std::string_view text);
// text without the spaces, ASCII or full-width (U+3000), at both ends.
std::string_view trimWideSpaces(std::string_view text);

// text with A to Z as a to z; every other byte, UTF-8 included, stays as it is, whatever the locale.
std::string asciiLower(std::string_view text);

// The items of a comma-separated text without the spaces and tabs around them; empty ones left out.
std::vector<std::string_view> commaItems(std::string_view text);

// Length in bytes of the UTF-8 character that starts with lead byte c (1 for stray bytes).
int utf8CharLength(unsigned char c);

}  // namespace util
