#pragma once

#include "download/replayend.h"
#include "download/runningreplay.h"

namespace util {
class Frontend;
}

namespace download {

// Repair mode for the queue's running task: reads the playlist of column 3, lets aria2c fetch every
// segment (choices.threadCount at a time) into Download/TASK/, joins them with ffmpeg (part by part
// when the playlist marks discontinuities, keeping the parts when choices.saveParts) and moves the
// replay to the save folder. Stopped after a playlist error (row "解析出错") or when an index file
// cannot be written (row back to "准备中..."). Writes nothing of its end: the queue writes the ending.
ReplayEnding downloadSegmented(util::Frontend& frontend, RunningReplay& task, const ReplayChoices& choices);

}  // namespace download
