/*
 * Keeps threads in a list that only grows until destruction, so an index from startThread stays
 * valid; one mutex guards the list, and stopping is only a request.
 */
#include "download/livethreads.h"

namespace download {

LiveThreads::~LiveThreads() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the joins run without mutex_; a routine calling endThread or ended would
    // otherwise deadlock with them.
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.request_stop();
  // jthread joins as it goes.
}

int LiveThreads::startThread(Routine routine, int row) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back([routine = std::move(routine), row](std::stop_token stop) { routine(stop, row); });
  return static_cast<int>(threads_.size()) - 1;
}

void LiveThreads::endThread(int entry) {
  std::lock_guard lock(mutex_);
  if (entry >= 0 && entry < static_cast<int>(threads_.size())) threads_[static_cast<std::size_t>(entry)].request_stop();
}

bool LiveThreads::ended(int entry) const {
  std::lock_guard lock(mutex_);
  // An unknown entry counts as ended.
  if (entry < 0 || entry >= static_cast<int>(threads_.size())) return true;
  return threads_[static_cast<std::size_t>(entry)].get_stop_token().stop_requested();
}

int LiveThreads::size() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(threads_.size());
}

}  // namespace download
