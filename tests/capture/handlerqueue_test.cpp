#include "capture/handlerqueue.h"

#include <chrono>
#include <mutex>
#include <thread>


#include <gtest/gtest.h>

#include "support.h"

namespace capture {
namespace {

using namespace std::chrono_literals;

std::string gzipPack(const std::string& text) { return capture_test::zlibPack(text, 15 + 16); }

TEST(HandlerQueue, BodiesAreDecodedOnTheHandlerThreadWithinTheCap) {
  std::mutex mutex;
  std::vector<Exchange> seen;
  std::vector<std::thread::id> threads;
  auto queue = std::make_shared<HandlerQueue>(
      [&](const Exchange& e) {
        std::lock_guard lock(mutex);
        seen.push_back(e);
        threads.push_back(std::this_thread::get_id());
      },
      1 << 30);
  auto budget = std::make_shared<BodyBudget>(1 << 30);
  const std::string page(100'000, 'p');
  const std::string bomb = gzipPack(std::string(8 << 20, '\0'));  // 8 MiB inflated
  struct Case {
    std::string url;
    std::string body;
    std::string coding;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"plain", page, "", true},
      {"gzip", gzipPack(page), "gzip", true},
      {"bomb", bomb, "gzip", false},
      {"corrupt", "not gzip", "gzip", false},
      {"after", gzipPack("after"), "gzip", true},
  };
  queue->start(1);
  for (const Case& c : cases) {
    ASSERT_TRUE(budget->take(c.body.size()));
    ASSERT_TRUE(queue->push(Exchange{"recv", c.url, c.body}, BudgetShare(budget, c.body.size()),
                            c.coding, 1 << 20));
  }
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mutex);
      if (seen.size() == 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  queue->close();
  queue->join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].url, "plain");
  EXPECT_EQ(seen[1].url, "gzip");
  EXPECT_EQ(seen[1].body, page);
  EXPECT_EQ(seen[2].url, "after");  // in order, past the two that could not be decoded
  EXPECT_EQ(seen[2].body, "after");
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(budget->used(), 0u);  // every share given back, delivered or not
}

}  // namespace
}  // namespace capture
