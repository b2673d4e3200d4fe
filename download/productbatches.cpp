#include "download/productbatches.h"

#include <utility>

#include "download/productbatch.h"

namespace download {

ProductBatches::ProductBatches(util::Frontend& frontend)
    : frontend_(frontend), worker_([this](std::stop_token stop) { work(stop); }) {}

ProductBatches::~ProductBatches() {
  worker_.request_stop();
  worker_.join();
}

void ProductBatches::add(ProductBatch batch) { queue({std::move(batch), false}); }

void ProductBatches::retry(std::string taskId) { queue({{std::move(taskId), {}, {}}, true}); }

void ProductBatches::queue(Job job) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void ProductBatches::work(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return !waiting_.empty(); })) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    if (job.retry)
      retryFailedProductFiles(frontend_, job.batch.taskId);
    else
      downloadProductBatch(frontend_, job.batch);
  }
}

}  // namespace download
