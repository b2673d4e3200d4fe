#include "capture/handlerqueue.h"

#include <utility>

#include "capture/bodydecoder.h"

namespace capture {

HandlerQueue::HandlerQueue(Handler handler, std::size_t byteCap)
    : handler_(std::move(handler)), byteCap_(byteCap) {}

HandlerQueue::~HandlerQueue() { join(); }

void HandlerQueue::start(unsigned threads) {
  auto self = shared_from_this();
  running_ = threads;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([self] { self->work(); });
}

bool HandlerQueue::push(Exchange exchange, BudgetShare share, std::string contentEncoding,
                        std::size_t cap) {
  std::size_t size = exchange.body.size() + exchange.url.size();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (bytes_ + size > byteCap_ && !queue_.empty()) {
      ++dropped_;
      return false;
    }
    bytes_ += size;
    queue_.push_back(Item{std::move(exchange), std::move(share), std::move(contentEncoding), cap});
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
    }
    if (!item.contentEncoding.empty()) {
      // Decoded here rather than on the network threads, so that bodies that inflate to the cap
      // (gzip bombs) cost the handler's time, never other clients' traffic.
      auto decoded = decodeBody(item.contentEncoding, std::move(item.exchange.body), item.cap);
      if (!decoded) continue;  // not decodable within the cap: not delivered
      item.exchange.body = std::move(*decoded);
    }
    {
      // Checked after the decoding, which may take a while: a stop meanwhile means no call.
      std::lock_guard lock(mutex_);
      if (closed_) break;
    }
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
