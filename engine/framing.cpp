#include "engine/framing.h"

#include <cctype>
#include <vector>

#include "util/text.h"

namespace engine {

namespace {

bool isTokenChar(char c) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

HeadCheck refuse(const char* why) {
  HeadCheck check;
  check.why = why;
  return check;
}

}  // namespace

std::vector<std::string_view> listItems(std::string_view value) { return util::commaItems(value); }

std::size_t headEnd(std::string_view data) {
  std::size_t start = 0;
  while (data.substr(start, 2) == "\r\n") start += 2;
  if (start >= data.size()) return 0;
  std::size_t end = data.find("\r\n\r\n", start);
  return end == std::string_view::npos ? 0 : end + 4;
}

bool couldBeHead(std::string_view partial) {
  for (char c : partial) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\r' && c != '\n' && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

namespace {

// The head's lines, each without its CRLF, once every line is known to end in CRLF and the start
// line to be one this engine speaks; nullptr, or the rule that refused it.
const char* splitLines(std::string_view head, bool request, std::vector<std::string_view>& lines, bool& http10) {
  std::string_view body = head.substr(0, head.size() - 2);  // each line with its CRLF
  // Every line ends in CRLF; a CR or LF anywhere else is a line end another reader may see.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && (i + 1 >= body.size() || body[i + 1] != '\n')) return "bare CR";
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) return "bare LF";
    if (body[i] == '\0') return "NUL";
  }
  for (std::size_t start = 0; start < body.size();) {
    std::size_t end = body.find("\r\n", start);
    lines.push_back(body.substr(start, end - start));
    start = end + 2;
  }
  if (lines.empty()) return "no start line";
  std::string_view startLine = lines[0];
  if (request) {
    std::size_t space = startLine.rfind(' ');
    if (space == std::string_view::npos) return "start line";
    std::string_view version = startLine.substr(space + 1);
    if (version == "HTTP/1.0") http10 = true;
    else if (version != "HTTP/1.1") return "version";
  } else if (startLine.substr(0, 7) != "HTTP/1.") {
    return "status line";
  }
  return nullptr;
}

// What a head's fields say of its framing.
struct Framing {
  std::string transferCodings;
  bool anyTransferEncoding = false;
  std::string contentLength;
  int contentLengthLines = 0;
  bool repeatedLength = false;  // or spelled otherwise than plainly: the line is written anew
  int hosts = 0;
};

const char* readContentLength(std::string_view value, Framing& framing) {
  ++framing.contentLengthLines;
  auto items = listItems(value);
  if (items.empty()) return "empty Content-Length";
  if (items.size() > 1) framing.repeatedLength = true;
  for (std::string_view item : items) {
    std::size_t zeros = 0;
    while (zeros + 1 < item.size() && item[zeros] == '0') ++zeros;
    item.remove_prefix(zeros);
    // Leading zeros go on as the plain number: a next reader may count digits, or read octal.
    if (zeros > 0) framing.repeatedLength = true;
    if (item.size() > 18) return "Content-Length too large";
    for (char c : item)
      if (!std::isdigit(static_cast<unsigned char>(c))) return "Content-Length not a number";
    if (!framing.contentLength.empty() && framing.contentLength != item) return "differing Content-Length";
    framing.contentLength = std::string(item);
  }
  return nullptr;
}

// Reads the field lines (all but the start line); nullptr, or the rule that refused one.
const char* readFields(const std::vector<std::string_view>& lines, Framing& framing) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) return "empty line inside the head";
    if (line.front() == ' ' || line.front() == '\t') return "folded line";
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return "field without a name";
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!isTokenChar(c)) return "field name";
    std::string_view value = trim(line.substr(colon + 1));
    if (sameName(name, "transfer-encoding")) {
      framing.anyTransferEncoding = true;
      if (!framing.transferCodings.empty()) framing.transferCodings += ',';
      framing.transferCodings += value;
    } else if (sameName(name, "content-length")) {
      if (const char* why = readContentLength(value, framing)) return why;
    } else if (sameName(name, "host")) {
      ++framing.hosts;
    }
  }
  if (framing.contentLengthLines > 1) framing.repeatedLength = true;
  return nullptr;
}

// One framing line in its plain form in place of the first, the others left out: whatever
// spelling passed the check (empty list elements, case, repeated lines), the next reader gets one.
std::string withPlainFraming(const std::vector<std::string_view>& lines, const Framing& framing) {
  bool written = false;
  std::string head = std::string(lines[0]) + "\r\n";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view name = line.substr(0, line.find(':'));
    if (sameName(name, "content-length") || sameName(name, "transfer-encoding")) {
      if (written) continue;
      written = true;
      head += framing.anyTransferEncoding ? std::string("Transfer-Encoding: chunked\r\n")
                                          : "Content-Length: " + framing.contentLength + "\r\n";
      continue;
    }
    head += std::string(line) + "\r\n";
  }
  return head + "\r\n";
}

}  // namespace

HeadCheck checkHead(std::string_view head, bool request) {
  while (head.substr(0, 2) == "\r\n") head.remove_prefix(2);
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return refuse("unended head");
  std::vector<std::string_view> lines;
  bool http10 = false;
  if (const char* why = splitLines(head, request, lines, http10)) return refuse(why);
  Framing framing;
  if (const char* why = readFields(lines, framing)) return refuse(why);
  if (framing.anyTransferEncoding) {
    auto codings = listItems(framing.transferCodings);
    if (codings.size() != 1 || !sameName(codings[0], "chunked")) return refuse("transfer codings");
    if (!framing.contentLength.empty()) return refuse("Transfer-Encoding with Content-Length");
    if (request && http10) return refuse("Transfer-Encoding in HTTP/1.0");
  }
  if (request && framing.hosts > 1) return refuse("more than one Host");

  HeadCheck check;
  check.ok = true;
  if (!framing.repeatedLength && !framing.anyTransferEncoding) check.head = std::string(head);
  else check.head = withPlainFraming(lines, framing);
  return check;
}

}  // namespace engine
