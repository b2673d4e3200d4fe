#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "download/productlist.h"

namespace util {
class Frontend;
}

namespace download {

// Product batches, run one after another in the order they were handed over, on a worker thread of
// their own: whoever captured the page (an engine's handler thread) goes back to the next page at
// once instead of waiting for aria2c.
class ProductBatches {
public:
  explicit ProductBatches(util::Frontend& frontend);
  // Waits for the batch that runs (its aria2c is not stopped); batches not yet begun are not run,
  // and leave nothing on disk (a batch writes its list when it begins).
  ~ProductBatches();
  ProductBatches(const ProductBatches&) = delete;
  ProductBatches& operator=(const ProductBatches&) = delete;

  // Queues batch, whose row the page analysis has made (downloadProductBatch); any thread.
  void add(ProductBatch batch);
  // Queues a retry of the failed files of taskId's batch (retryFailedProductFiles); any thread.
  void retry(std::string taskId);

private:
  void work(std::stop_token stop);

  util::Frontend& frontend_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  struct Job {
    ProductBatch batch;  // only its task ID for a retry
    bool retry = false;
  };
  void queue(Job job);

  std::deque<Job> waiting_;
  // Last, so that it ends before the queue it reads goes.
  std::jthread worker_;
};

}  // namespace download
