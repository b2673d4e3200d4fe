#include "engine/handlerqueue.h"

#include <utility>

#include "engine/bodydecoder.h"
#include "util/log.h"

namespace engine {

HandlerQueue::HandlerQueue(Handler handler, std::size_t byteCap)
    : handler_(std::move(handler)), byteCap_(byteCap) {}

HandlerQueue::~HandlerQueue() { join(); }

void HandlerQueue::start(unsigned threads, unsigned decodeThreads) {
  auto self = shared_from_this();
  running_ = threads + decodeThreads;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([self] { self->work(); });
  for (unsigned i = 0; i < decodeThreads; ++i) threads_.emplace_back([self] { self->decode(); });
}

bool HandlerQueue::push(Exchange exchange, BudgetShare share, std::string contentEncoding,
                        std::size_t cap, bool urgent) {
  Item item{std::move(exchange), std::move(share), std::move(contentEncoding), cap};
  std::size_t size = sizeOf(item);
  bool encoded = !item.contentEncoding.empty();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (bytes_ + size > byteCap_ && !(queue_.empty() && urgent_.empty() && encoded_.empty())) {
      ++dropped_;
      return false;
    }
    bytes_ += size;
    (encoded ? urgent ? urgent_ : encoded_ : queue_).push_back(std::move(item));
  }
  (encoded ? wakeDecode_ : wake_).notify_one();
  return true;
}

void HandlerQueue::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  queue_.clear();
  urgent_.clear();
  encoded_.clear();
  bytes_ = 0;
  wake_.notify_all();
  wakeDecode_.notify_all();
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

void HandlerQueue::decode() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      wakeDecode_.wait(lock, [this] { return closed_ || !urgent_.empty() || !encoded_.empty(); });
      if (closed_) break;
      auto& from = urgent_.empty() ? encoded_ : urgent_;
      item = std::move(from.front());
      from.pop_front();
    }
    // Decoded here rather than on the network threads or the handler's, so that bodies that
    // inflate to the cap (bombs) cost these threads' time only.
    std::size_t size = sizeOf(item);
    auto decoded = decodeBody(item.contentEncoding, std::move(item.exchange.body), item.cap);
    std::lock_guard lock(mutex_);
    if (closed_) break;
    bytes_ -= size;
    if (!decoded) {
      ++dropped_;  // not decodable within the cap, or a bomb: not delivered
      continue;
    }
    item.exchange.body = std::move(*decoded);
    item.contentEncoding.clear();
    bytes_ += sizeOf(item);
    queue_.push_back(std::move(item));
    wake_.notify_one();
  }
  --running_;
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
      bytes_ -= sizeOf(item);
    }
    try {
      handler_(item.exchange);
    } catch (...) {
      // A handler that fails on one exchange must not take the capture down with it.
      util::log::caught("page handler");
    }
    // The body's bytes count against the budget until here, so that what the handler holds
    // while it works is held within it too.
    item = Item{};
  }
  --running_;
}

}  // namespace engine
