#pragma once

#include <functional>
#include <string>

#include "util/tasklist.h"

namespace util {
class Frontend;
}

namespace download {

// How a task of a list ended: its row's end state, and the status text that says so (empty: the
// status line is left as it is).
struct TaskEnd {
  util::TaskState state = util::TaskState::Failed;
  std::string status;
};

// The one end of a task of list: the status text, the row's end state, the chime, then the
// frontend's taskEnded, in that order. beforeEnded runs just before taskEnded: what the feature must
// have done by the time the frontend hears that the task ended.
// A replay ends through endReplay (download/replayend.h) instead: it chimes only when saved, and its
// mode decides the order.
void endTask(util::Frontend& frontend, util::ListKind list, const util::TaskRow& row, const TaskEnd& end,
             const std::function<void()>& beforeEnded = {});

}  // namespace download
