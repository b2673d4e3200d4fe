/*
 * Reports a task's end in a fixed sequence; an empty status text or an empty beforeEnded simply
 * drops that step.
 */
#include "download/taskend.h"

#include "util/frontend.h"

namespace download {

void endTask(util::Frontend& frontend, util::ListKind list, const util::TaskRow& row, const TaskEnd& end,
             const std::function<void()>& beforeEnded) {
  if (!end.status.empty()) frontend.setStatusText(end.status);
  row.setState(end.state);
  frontend.playNotice();
  if (beforeEnded) beforeEnded();
  frontend.taskEnded(list, row.taskId(), end.state);
}

}  // namespace download
