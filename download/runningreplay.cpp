/*
 * Derives a replay's file-name stem from its row title, and passes ffmpeg output on to the
 * progress parser.
 */
#include "download/runningreplay.h"

#include "download/ffmpegprogress.h"
#include "util/safename.h"
#include "util/taskrecord.h"
#include "util/text.h"

namespace download {

std::string RunningReplay::fileTitle() const {
  std::string title = this->title();
  // Searching again from the start catches a suffix that an erasure joins together: "a.m.mp4p4"
  // becomes "a.mp4", then "a".
  for (std::size_t at = util::asciiLower(title).find(".mp4"); at != std::string::npos;
       at = util::asciiLower(title).find(".mp4"))
    title.erase(at, 4);
  return util::visibleFileName(title, "直播" + id(), util::fileStemBytes);
}

std::string replayProgressText(std::string_view piece) { return progressTime(piece); }

}  // namespace download
