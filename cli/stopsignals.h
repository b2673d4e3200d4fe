#pragma once

#include <functional>

#include <pthread.h>

namespace cli {

// SIGINT and SIGTERM for a command that runs a task on its own thread: from construction on they
// are blocked (threads started later inherit that; children start with a mask of their own) and
// taken by a thread of this object, which calls onStop once per signal. Ctrl+C in a terminal and a
// signal sent to this process alone then take the same path. Create it before any other thread;
// the signals stay blocked after it.
class StopSignals {
public:
  explicit StopSignals(std::function<void()> onStop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

private:
  std::function<void()> onStop_;
  pthread_t waiter_{};
  bool started_ = false;
};

}  // namespace cli
