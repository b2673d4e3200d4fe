#pragma once

#include <string>
#include <utility>
#include <vector>

#include "download/taskjournal.h"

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
  // Replays that had not arrived whole (shorter than their playlist, or failed before): nothing of
  // them is moved; they are journaled again as failed tasks of this program, their segments (or
  // the default mode's cut file) kept in Download/ for the next try of the same stream.
  std::vector<TaskJournal::Entry> returned;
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
// With rows, each returned replay comes back into the replay list as a "下载失败" row that
// 开始下载 resumes (the window); without, only a later try of the same stream takes it up.
enum class ReturnedRows { Listed, NotListed };
void recoverAtStart(util::Frontend& frontend, ReturnedRows rows = ReturnedRows::NotListed);

// The task ID a new download of stream should take: that of a replay of the same stream that
// failed before and whose program has ended (or is this one), so that what it kept is taken up;
// else a new one. The entry becomes this program's.
std::string replayTaskIdFor(const std::string& runDir, const std::string& stream);

// A replay of stream was saved under keptId: the other failed tries of the same stream (of
// programs that have ended, or of this one) and what they kept in Download/ go.
void dropSupersededReplays(const std::string& runDir, const std::string& stream, const std::string& keptId);

}  // namespace download
