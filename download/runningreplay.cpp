#include "download/runningreplay.h"

#include <cmath>
#include <cstdio>

#include "download/ffmpegprogress.h"
#include "util/safename.h"
#include "util/taskrecord.h"
#include "util/text.h"

namespace download {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string RunningReplay::fileTitle() const {
  std::string title = this->title();
  for (std::size_t at = lower(title).find(".mp4"); at != std::string::npos; at = lower(title).find(".mp4"))
    title.erase(at, 4);
  return util::visibleFileName(title, "直播" + id(), util::fileStemBytes);
}

std::string replayProgressText(std::string_view piece) { return progressTime(piece); }

std::string SegmentProgress::take(std::string_view piece) {
  if (piece == "\r") return {};
  if (piece.find("complete") != std::string_view::npos) {
    const std::string text = lower(piece);
    for (std::size_t at = text.find("complete"); at != std::string::npos; at = text.find("complete", at + 8)) ++done_;
  }
  const std::string total = std::to_string(total_);
  if (done_ > total_) return "100 % (" + total + " / " + total + ")";
  const double percent = total_ > 0 ? std::round(done_ * 10000.0 / total_) / 100.0 : 0.0;
  char number[32];
  std::snprintf(number, sizeof number, "%.13g", percent);
  return std::string(number) + " % (" + std::to_string(done_) + " / " + total + ")";
}

}  // namespace download
