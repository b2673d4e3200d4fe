#include "capture/handlerqueue.h"

#include <utility>

namespace capture {

HandlerQueue::HandlerQueue(Handler handler, std::size_t byteCap)
    : handler_(std::move(handler)), byteCap_(byteCap) {}

HandlerQueue::~HandlerQueue() { join(); }

void HandlerQueue::start(unsigned threads) {
  auto self = shared_from_this();
  running_ = threads;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([self] { self->work(); });
}

bool HandlerQueue::push(Exchange exchange, BudgetShare share) {
  std::size_t size = exchange.body.size() + exchange.url.size();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (bytes_ + size > byteCap_ && !queue_.empty()) {
      ++dropped_;
      return false;
    }
    bytes_ += size;
    queue_.push_back(Item{std::move(exchange), std::move(share)});
  }
  wake_.notify_one();
  return true;
}

void HandlerQueue::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  queue_.clear();
  bytes_ = 0;
  wake_.notify_all();
  handed_.wait(lock, [this] { return handing_ == 0; });
}

bool HandlerQueue::finished() const { return running_.load() == 0; }

void HandlerQueue::join() {
  for (std::thread& thread : threads_) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }
  threads_.clear();
}

void HandlerQueue::work() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (closed_) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= item.exchange.body.size() + item.exchange.url.size();
      ++handing_;
    }
    {
      std::lock_guard lock(mutex_);
      --handing_;
      bool stop = closed_;
      if (stop) {
        handed_.notify_all();
        break;
      }
    }
    handed_.notify_all();
    try {
      handler_(item.exchange);
    } catch (...) {
      // A handler that fails on one exchange must not take the capture down with it.
    }
    // The body's bytes count against the budget until here, so that what the handler holds
    // while it works is held within it too.
    item = Item{};
  }
  --running_;
}

}  // namespace capture
