#include "download/runningreplay.h"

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

}  // namespace download
