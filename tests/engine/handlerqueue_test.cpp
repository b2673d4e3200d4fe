#include "engine/handlerqueue.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>


#include <gtest/gtest.h>

#include "support.h"
#include "tests/support/wait.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

std::string gzipPack(const std::string& text) { return engine_test::zlibPack(text, 15 + 16); }

TEST(HandlerQueue, BodiesAreDecodedOffTheNetworkThreadsWithinTheCap) {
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
    ASSERT_TRUE(queue->push(Exchange{Exchange::Kind::Response, c.url, c.body}, BudgetShare(budget, c.body.size()),
                            c.coding, 1 << 20));
  }
  test_support::waitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return seen.size() == 3;
      },
      2s, 10ms);
  queue->close();
  queue->join();
  EXPECT_EQ(queue->dropped(), 2u);  // the bomb and the corrupt body
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].url, "plain");
  EXPECT_EQ(seen[1].url, "gzip");
  EXPECT_EQ(seen[1].body, page);
  EXPECT_EQ(seen[2].url, "after");  // in order, past the two that could not be decoded
  EXPECT_EQ(seen[2].body, "after");
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(budget->used(), 0u);  // every share given back, delivered or not
}

TEST(HandlerQueue, AnUrgentBodyIsDecodedAheadOfLongOnes) {
  // Long bodies that take a while to decode each (text of little redundancy), then the page.
  std::string text;
  for (unsigned i = 0; text.size() < (24u << 20); ++i) text += std::to_string(i * 2654435761u) + ",";
  const std::string slow = gzipPack(text);
  const std::string page = gzipPack("the page");
  std::mutex mutex;
  std::vector<std::string> seen;
  auto queue = std::make_shared<HandlerQueue>(
      [&](const Exchange& e) {
        std::lock_guard lock(mutex);
        seen.push_back(e.url);
      },
      1 << 30);
  queue->start(1, 2);
  const int slowOnes = 6;
  for (int i = 0; i < slowOnes; ++i)
    ASSERT_TRUE(queue->push(Exchange{Exchange::Kind::Response, "slow", slow}, {}, "gzip", 64 << 20));
  ASSERT_TRUE(queue->push(Exchange{Exchange::Kind::Response, "page", page}, {}, "gzip", 64 << 20, true));
  test_support::waitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return seen.size() == slowOnes + 1;
      },
      30s, 10ms);
  queue->close();
  queue->join();
  ASSERT_EQ(seen.size(), slowOnes + 1u);
  // At most the two bodies already being decoded when it came are ahead of it.
  auto at = std::find(seen.begin(), seen.end(), "page") - seen.begin();
  EXPECT_LE(at, 2) << "the page came after " << at << " long bodies";
}

}  // namespace
}  // namespace engine
