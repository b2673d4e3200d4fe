/*
 * Finds the processed time in ffmpeg's progress text by plain string search, and converts between
 * that clock text and seconds. progressTime and lastReportedTime choose which stretch of a piece
 * to look at and leave the extraction to reportedTime.
 */
#include "download/ffmpegprogress.h"

#include <cstdio>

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
  // Goes backwards until a report yields a time. At position 0 it stops, because at - 1 would wrap
  // round and start the search from the end again.
  for (std::size_t at = piece.rfind("time="); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : piece.rfind("time=", at - 1)) {
    const std::string time = reportedTime(piece.substr(at));
    if (!time.empty()) return time;
  }
  return {};
}

std::optional<double> clockSeconds(const std::string& text) {
  int h = 0, m = 0;
  double s = 0;
  char rest = 0;
  if (std::sscanf(text.c_str(), "%d:%d:%lf%c", &h, &m, &s, &rest) != 3 || h < 0 || m < 0 || s < 0) return std::nullopt;
  return h * 3600.0 + m * 60.0 + s;
}

std::string clockText(double seconds) {
  // Rounding comes before the split, so that it carries: 59.996 becomes 6000 hundredths,
  // "00:01:00.00".
  const long long hundredths = static_cast<long long>(seconds * 100 + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%02lld", hundredths / 360000, hundredths / 6000 % 60,
                hundredths / 100 % 60, hundredths % 100);
  return text;
}

}  // namespace download
