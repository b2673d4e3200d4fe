#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The elements of a comma-separated field value, trimmed, empty ones left out (RFC 9110
// section 5.6.1).
std::vector<std::string_view> listItems(std::string_view value);

// Where the head at the start of data ends: the offset just past its empty line, or 0 while the
// empty line has not arrived. Leading empty lines (allowed before a request) count as part of it.
std::size_t headEnd(std::string_view data);

// False once the bytes of a head still arriving can no longer become one (control bytes), so that
// garbage is refused at once rather than waited on.
bool couldBeHead(std::string_view partial);

// The framing of one message head judged as strictly as RFC 9112 section 6 asks of a proxy:
// anything a second reader could frame differently is refused rather than passed on.
struct HeadCheck {
  bool ok = false;
  std::string head;       // the head to parse and pass on (leading empty lines and repeated
                          // Content-Length lines of one value are made single)
  const char* why = "";   // the rule that refused it
};

// head: bytes as headEnd measured them. Refused: bare CR or LF, folded lines, a space before a
// field's colon, transfer codings that are anything but exactly one "chunked" (repeated lines
// joined first), Transfer-Encoding with Content-Length, Content-Length values that differ or are
// not plain digits; in a request also Transfer-Encoding under HTTP/1.0 and more than one Host.
HeadCheck checkHead(std::string_view head, bool request);

}  // namespace engine
