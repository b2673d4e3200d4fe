#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace download {

// The recording threads, one entry per live task in the order their rows were added, so that entry
// k belongs to row k of lstLiveVideo. Ending a thread is cooperative: its routine sees the stop
// request at its next poll and returns without running its completion steps.
class LiveThreads {
public:
  using Routine = std::function<void(std::stop_token stop, int row)>;

  LiveThreads() = default;
  // Asks every thread to end and waits for them.
  ~LiveThreads();
  LiveThreads(const LiveThreads&) = delete;
  LiveThreads& operator=(const LiveThreads&) = delete;

  // Appends an entry and runs routine(stop, row) on a new thread. Returns the entry's index.
  int startThread(Routine routine, int row);
  // Asks the entry's thread to end; does not wait for it. Unknown entries are ignored.
  void endThread(int entry);
  // Whether the entry's thread has been asked to end.
  bool ended(int entry) const;
  int size() const;

private:
  mutable std::mutex mutex_;
  std::vector<std::jthread> threads_;
};

}  // namespace download
