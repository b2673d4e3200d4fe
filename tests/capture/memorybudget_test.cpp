// One budget for all held bodies: many long wanted bodies at once stay within it, the ones that
// would pass it stream through unheld and count as dropped. The engine runs in a process of its
// own (tests/capture/engine_helper.cpp), so that its peak memory can be read from /proc.

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "support.h"

namespace capture_test {
namespace {

long peakRssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(BodyBudget, ManyLongWantedBodiesAtOnceStayWithinIt) {
  TempDir dir;
  OriginServer origin;
  Child engine({FETCHORA_ENGINE_HELPER, "hold", (dir.path / "Bin").string()});
  std::string ready = engine.readLine();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(ready.substr(6)));
  long before = peakRssKb(engine.pid());

  const int clients = 50;
  const std::size_t size = 60u << 20;
  const long budgetKb = 256 * 1024;  // the start options' default
  std::vector<std::future<Result>> downloads;
  for (int i = 0; i < clients; ++i) {
    std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/big?size=" +
                      std::to_string(size) + "&n=" + std::to_string(i);
    auto argv = curlVia(port, {"-o", "/dev/null", "-w", "%{size_download}", url});
    downloads.push_back(std::async(std::launch::async, [argv] { return run(argv); }));
  }
  for (auto& download : downloads) {
    Result got = download.get();
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, std::to_string(size));  // held or not, every client gets its whole body
  }
  long peak = peakRssKb(engine.pid());
  // Beyond the budget only the engine's own pieces in flight (about 1 MiB per connection) and
  // its start-up memory.
  EXPECT_LT(peak, budgetKb + 64 * 1024) << "peak RSS " << peak << " KiB, at start " << before << " KiB";

  engine.kill(SIGUSR1);
  engine.kill(SIGTERM);
  std::istringstream counts(engine.readLine());
  std::string word;
  std::size_t recv = 0, whole = 0, dropped = 0;
  counts >> word >> recv >> word >> whole >> word >> dropped;
  EXPECT_EQ(engine.wait(), 0);
  // What was held reached the handler whole; the rest was dropped, not delivered cut.
  EXPECT_GE(recv, 1u);
  EXPECT_EQ(whole, recv);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(recv + dropped, static_cast<std::size_t>(clients));
}

}  // namespace
}  // namespace capture_test
