#include "core/worker.h"

#include "util/log.h"

namespace core {

Worker::Worker() : thread_([this](std::stop_token stop) { work(stop); }) {}

Worker::~Worker() {
  thread_.request_stop();
  wake_.notify_all();
}

void Worker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool Worker::busy() const {
  std::lock_guard lock(mutex_);
  return running_ || !waiting_.empty();
}

void Worker::work(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, stop, [this] { return !waiting_.empty(); });
      if (stop.stop_requested()) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
      running_ = true;
    }
    try {
      job();
    } catch (...) {
      // One job's fault ends that job, not the thread that the next ones need.
      util::log::caught("session worker job");
    }
    std::lock_guard lock(mutex_);
    running_ = false;
  }
}

}  // namespace core
