#pragma once

#include <string>
#include <utility>
#include <vector>

namespace util {
class Frontend;
}

namespace download {

// What the tasks of a run that ended before they did left in Download/, put where a finished task
// would have put it. Only tasks in the task journal whose program no longer runs are touched.
struct Recovered {
  std::vector<std::string> saved;    // recordings and replays moved to the save folder
  // Those of them that do not play, each with the reason ("文件无法读取", ...): kept all the same.
  std::vector<std::pair<std::string, std::string>> unplayable;
  std::vector<std::string> renamed;  // product folders that now carry their product's name
  int listsRemoved = 0;              // aria2c and ffmpeg lists of those tasks
  int unfinishedRemoved = 0;         // product files aria2c had not finished, with their control files
};

// Recordings (Download/TASK.mp4 and the later parts TASK.2.mp4, TASK.3.mp4, ...) go to saveDir as
// TITLE.mp4, TITLE-2.mp4, ...; a replay's Download/TASK.mp4 as TITLE.mp4 and its split parts as
// "TITLE - 分拆K.mp4"; a product folder Download/TASK loses its list and the files aria2c had not
// finished (those with a PATH.aria2 control file beside them), and takes the product's name.
// Empty files are removed; names already taken get a number, as every move to the save folder does.
// Each media file moved is judged as a finished one is (ffprobe reads it with a real duration).
Recovered recoverLeftovers(const std::string& runDir, const std::string& saveDir);

// The status text that tells what was recovered; empty when nothing was.
std::string recoveredText(const Recovered& recovered);

// At the start of the window and of fetchora-cli's run-directory commands: recovers what a run
// that died left, and shows in the status bar what was recovered and which setting was replaced.
void recoverAtStart(util::Frontend& frontend);

}  // namespace download
