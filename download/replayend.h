#pragma once

#include <string>

#include "download/runningreplay.h"

namespace util {
class Frontend;
}

namespace download {

// The status text and row state of a download that saved nothing.
void markReplayFailed(util::Frontend& frontend, const RunningReplay& task);

// How a replay was fetched: the two modes show their closing steps in orders of their own.
enum class ReplayMode { Default, Repair };

// The end of a download that the verdict passed: file goes to saveDir under the replay's title, the
// status says where it is, the row reads "下载完成" and ".mp4" and goes. The default mode shows the
// path before it marks the type and chimes before the row reads done; repair mode marks the type
// first and chimes last.
ReplayOutcome saveReplay(util::Frontend& frontend, RunningReplay& task, const std::string& file,
                         const std::string& saveDir, ReplayMode mode);

}  // namespace download
