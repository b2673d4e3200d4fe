#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/exchange.h"
#include "engine/heldbody.h"

namespace engine {

// The handler threads of one engine run: exchanges go in from the network threads, which never
// wait, and come out on threads that may block as long as the handler needs. Bodies with a
// content encoding are decoded first, on decoding threads of their own, so that a body that takes
// long to decode holds up neither the handler nor the exchanges behind it.
class HandlerQueue : public std::enable_shared_from_this<HandlerQueue> {
 public:
  HandlerQueue(Handler handler, std::size_t byteCap);
  ~HandlerQueue();

  void start(unsigned threads, unsigned decodeThreads = 1);
  // False when closed or when the held bytes would pass the cap; the exchange is then dropped.
  // The share of the body budget is given back when the handler has returned. A body with a
  // content encoding is decoded before the call (within cap bytes; one that cannot be, a bomb
  // among them, is not delivered and counts as dropped); an urgent one is decoded ahead of the
  // others.
  bool push(Exchange exchange, BudgetShare share = {}, std::string contentEncoding = {},
            std::size_t cap = 0, bool urgent = false);
  void countDropped() { ++dropped_; }
  // No handler call begins after this returns; calls already running go on to their end.
  void close();
  // True when every thread has ended.
  bool finished() const;
  // Waits for the threads, except the calling one, which is let go to finish on its own.
  void join();
  std::size_t dropped() const { return dropped_.load(); }

 private:
  struct Item {
    Exchange exchange;
    BudgetShare share;
    std::string contentEncoding;
    std::size_t cap = 0;
  };
  void work();
  void decode();
  static std::size_t sizeOf(const Item& item) { return item.exchange.body.size() + item.exchange.url.size(); }

  Handler handler_;
  std::size_t byteCap_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;        // the handler threads: an exchange is ready
  std::condition_variable wakeDecode_;  // the decoding threads: a body waits
  std::deque<Item> queue_;              // ready for the handler
  std::deque<Item> urgent_;             // to be decoded first
  std::deque<Item> encoded_;            // to be decoded, in the order they came
  std::size_t bytes_ = 0;               // of all three
  bool closed_ = false;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> running_{0};
  std::atomic<std::size_t> dropped_{0};
};

}  // namespace engine
