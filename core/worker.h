#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace core {

// One thread that runs the jobs posted to it one after another, in the order they came: work that
// waits for tools or servers, which a window's thread must not wait for. A job reports through the
// frontend as it runs.
class Worker {
public:
  Worker();
  // Waits for the job that runs; jobs not yet begun are dropped. The job's own waits must end by
  // themselves (the frontend says the program is closing).
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Any thread.
  void post(std::function<void()> job);
  // Whether a job runs or waits; any thread.
  bool busy() const;

private:
  void work(std::stop_token stop);

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> waiting_;
  bool running_ = false;
  // Last, so that it ends before the queue it reads goes.
  std::jthread thread_;
};

}  // namespace core
