#pragma once

#include <string>
#include <utility>

#include "util/taskrecord.h"

namespace shop_test {

// A task as the lists would show it later in its life: in this state, with this progress text.
template <typename Task>
Task inState(Task task, util::TaskState state, std::string progress = {}) {
  task.state = state;
  task.progress = std::move(progress);
  return task;
}

}  // namespace shop_test
