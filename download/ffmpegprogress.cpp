#include "download/ffmpegprogress.h"

#include "util/text.h"

namespace download {

std::string reportedTime(std::string_view line) {
  return std::string(util::trimmed(util::textBetween(line, "time=", " bitrate=")));
}

std::string progressTime(std::string_view piece) {
  if (piece == "\r") return {};
  std::string_view line = piece;
  if (const std::size_t lineBreak = line.find("\r\n"); lineBreak != std::string_view::npos) {
    const std::size_t next = line.find("\r\n", lineBreak + 2);
    line = line.substr(lineBreak + 2, next == std::string_view::npos ? std::string_view::npos : next - lineBreak - 2);
  }
  if (util::trimmed(line).empty()) return {};
  return reportedTime(line);
}

std::string lastReportedTime(std::string_view piece) {
  for (std::size_t at = piece.rfind("time="); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : piece.rfind("time=", at - 1)) {
    const std::string time = reportedTime(piece.substr(at));
    if (!time.empty()) return time;
  }
  return {};
}

}  // namespace download
