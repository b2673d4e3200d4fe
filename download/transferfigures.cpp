/*
 * Turns the console output of aria2c and ffmpeg into bytes moved and bytes per second. Output
 * arrives in arbitrary pieces through feed, which updates the stored counts and compares figures()
 * before and after to report a change. The aria2c side carries unfinished lines over to the next
 * piece, while the ffmpeg side reads each piece by itself and works out the rate from the time
 * between reports.
 */
#include "download/transferfigures.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace download {

namespace {

// The number at the start of text (digits with an optional fraction) and where it ends.
double leadingNumber(std::string_view text, std::size_t& used) {
  std::size_t at = 0;
  while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.')) ++at;
  used = at;
  // No digit or dot at the start gives -1, which callers can tell from a real 0.
  if (at == 0) return -1;
  return std::strtod(std::string(text.substr(0, at)).c_str(), nullptr);
}

}  // namespace

long long aria2cSize(std::string_view text) {
  std::size_t used = 0;
  const double number = leadingNumber(text, used);
  if (number < 0) return -1;
  const std::string_view unit = text.substr(used);
  double scale = 0;
  // The unit need only begin the rest, so "400KiB/33MiB" reads as 409600. "1.2MiB" is 1258291.2
  // and rounds to 1258291.
  if (unit.rfind("GiB", 0) == 0) scale = 1024.0 * 1024 * 1024;
  else if (unit.rfind("MiB", 0) == 0) scale = 1024.0 * 1024;
  else if (unit.rfind("KiB", 0) == 0) scale = 1024.0;
  else if (unit.rfind("B", 0) == 0) scale = 1;
  if (scale == 0) return -1;
  return static_cast<long long>(number * scale + 0.5);
}

bool Aria2cFigures::feed(std::string_view piece) {
  const util::TransferFigures before = figures();
  carry_.append(piece);
  std::size_t begin = 0;
  // A carriage return ends a line too, as a readout redrawn in place may never send a line feed.
  for (std::size_t end = carry_.find_first_of("\r\n"); end != std::string::npos;
       end = carry_.find_first_of("\r\n", begin)) {
    line(std::string_view(carry_).substr(begin, end - begin));
    begin = end + 1;
  }
  carry_.erase(0, begin);
  // A readout that never ends its line is still read once it is whole.
  if (!carry_.empty() && carry_.back() == ']') {
    line(carry_);
    carry_.clear();
  }
  return !(figures() == before);
}

void Aria2cFigures::line(std::string_view text) {
  constexpr std::string_view complete = "Download complete: ";
  if (const std::size_t at = text.find(complete); at != std::string_view::npos) {
    std::string path(text.substr(at + complete.size()));
    while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back()))) path.pop_back();
    std::error_code ec;
    // A relative path is taken from runDir_. If the size cannot be read, the file adds nothing.
    const std::filesystem::path file = path.empty() || path.front() == '/' ? path : runDir_ + "/" + path;
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec) finished_ += static_cast<long long>(size);
    return;
  }
  if (text.find("[#") == std::string_view::npos && text.find("[DL:") == std::string_view::npos) return;
  long long running = 0;
  // Sums the amount after each "[#ID ", so "[#a 1KiB/4KiB][#b 2KiB/4KiB]" gives 3072.
  for (std::size_t at = text.find("[#"); at != std::string_view::npos; at = text.find("[#", at + 2)) {
    const std::size_t space = text.find(' ', at);
    if (space == std::string_view::npos) break;
    const long long done = aria2cSize(text.substr(space + 1));
    if (done > 0) running += done;
  }
  // Replaced rather than added to, since each readout states the running files' totals afresh.
  running_ = running;
  if (const std::size_t at = text.find("DL:"); at != std::string_view::npos) rate_ = aria2cSize(text.substr(at + 3));
}

util::TransferFigures Aria2cFigures::figures() const {
  util::TransferFigures f;
  // Until something has arrived, bytes keeps its default instead of showing 0.
  if (finished_ > 0 || running_ > 0) f.bytes = finished_ + running_;
  f.bytesPerSecond = rate_;
  return f;
}

long long ffmpegReportedBytes(std::string_view piece) {
  long long bytes = -1;
  // The search also hits the end of "Lsize=". A value without a number, such as "N/A", is skipped,
  // so the last readable report wins.
  for (std::size_t at = piece.find("size="); at != std::string_view::npos; at = piece.find("size=", at + 5)) {
    std::size_t from = at + 5;
    while (from < piece.size() && piece[from] == ' ') ++from;
    std::size_t used = 0;
    const double number = leadingNumber(piece.substr(from), used);
    if (number < 0) continue;
    const std::string_view unit = piece.substr(from + used);
    if (unit.rfind("kB", 0) == 0 || unit.rfind("KiB", 0) == 0) bytes = static_cast<long long>(number * 1024);
    else if (unit.rfind("MiB", 0) == 0 || unit.rfind("mB", 0) == 0) bytes = static_cast<long long>(number * 1024 * 1024);
    else if (unit.rfind("B", 0) == 0) bytes = static_cast<long long>(number);
  }
  return bytes;
}

bool FfmpegFigures::feed(std::string_view piece, Clock::time_point now) {
  const long long bytes = ffmpegReportedBytes(piece);
  if (bytes < 0) return false;
  const util::TransferFigures before = figures();
  bytes_ = bytes;
  // Measuring starts at the first report and again when the count falls, which would otherwise
  // give a negative rate.
  if (markBytes_ < 0 || bytes < markBytes_) {
    markBytes_ = bytes;
    markAt_ = now;
  } else if (now - markAt_ >= std::chrono::seconds(1)) {
    // From 1000 bytes at the mark to 4000 two seconds later the rate is 1500. Reports less than a
    // second after the mark update only the bytes.
    const double seconds = std::chrono::duration<double>(now - markAt_).count();
    rate_ = static_cast<long long>(static_cast<double>(bytes - markBytes_) / seconds);
    markBytes_ = bytes;
    markAt_ = now;
  }
  return !(figures() == before);
}

util::TransferFigures FfmpegFigures::figures() const {
  util::TransferFigures f;
  f.bytes = bytes_;
  f.bytesPerSecond = rate_;
  return f;
}

}  // namespace download
