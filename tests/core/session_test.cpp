// The session's threads: jobs run one after another beside their caller, a job's fault ends only
// that job, an end drops the jobs not yet begun, and a cut started through the session reports and
// ends on a thread of its own.

#include "core/session.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/worker.h"
#include "tests/support/wait.h"
#include "util/plainfrontend.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(Worker, JobsRunInTheirOrderBesideTheCallerAndAFaultEndsOnlyItsJob) {
  std::mutex mutex;
  std::vector<int> ran;
  std::thread::id ranOn;
  {
    core::Worker worker;
    for (int job = 1; job <= 4; ++job) {
      worker.post([&, job] {
        if (job == 2) throw std::runtime_error("a faulty job");
        std::lock_guard lock(mutex);
        ran.push_back(job);
        ranOn = std::this_thread::get_id();
      });
    }
    ASSERT_TRUE(test_support::waitUntil([&] { return !worker.busy(); }, 10s));
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(Worker, AnEndWaitsForTheRunningJobAndDropsTheOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::atomic<bool> firstEnded{false};
  std::atomic<bool> secondRan{false};
  auto worker = std::make_unique<core::Worker>();
  worker->post([&] {
    started = true;
    released.wait();
    firstEnded = true;
  });
  worker->post([&] { secondRan = true; });
  ASSERT_TRUE(test_support::waitUntil([&] { return started.load(); }, 10s));
  std::thread releasing([&] {
    std::this_thread::sleep_for(100ms);
    release.set_value();
  });
  worker.reset();
  releasing.join();
  EXPECT_TRUE(firstEnded);
  EXPECT_FALSE(secondRan);
}

// A cut started through the session runs beside its caller: an empty source is refused with its
// message box, and the end is told with the outcome on the cut's own thread.
TEST(Session, ACutStartedRunsOnTheCutThreadAndTellsItsEnd) {
  const fs::path run = fs::temp_directory_path() / ("fetchora-session-" + std::to_string(::getpid()));
  fs::create_directories(run / "Bin");
  util::PlainFrontend frontend(run.string());
  std::promise<std::pair<clip::CutOutcome, std::thread::id>> ended;
  struct QuietView : clip::CutView {
    void setCutInfo(const std::string&) override {}
    void setCutEnabled(bool) override {}
    void resetBoxes() override {}
  } view;
  {
    core::Session session(frontend);
    clip::CutRequest request;
    request.source = "   ";
    session.startCut(request, view, [&ended](const clip::CutResult& result) {
      ended.set_value({result.outcome, std::this_thread::get_id()});
    });
    auto told = ended.get_future();
    ASSERT_EQ(told.wait_for(10s), std::future_status::ready);
    const auto [outcome, thread] = told.get();
    EXPECT_EQ(outcome, clip::CutOutcome::NoSource);
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  const auto messages = frontend.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, clip::emptySourceText);
  std::error_code ec;
  fs::remove_all(run, ec);
}

}  // namespace
