// Children end with the program that started them, however it ends: the interrupt for those that
// close a file on it, a termination for the others, SIGKILL for one deaf to both; and a child
// outlives the short thread that started it while the program lives on.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/shopsite.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

// Running, as opposed to gone or a zombie that nobody has reaped yet.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

bool allGone(const std::vector<pid_t>& pids, std::chrono::seconds bound) {
  return test_support::waitUntil([&] { return std::none_of(pids.begin(), pids.end(), running); }, bound);
}

TEST(ChildGuard, ChildrenEndWithTheProgramHoweverItEnds) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "kill -9" : "return from main");
    shop_test::ScratchDir dir;
    auto helper = shop_test::startClean({CHILDGUARD_HELPER, dir.path.string()});
    std::vector<pid_t> children;
    for (std::string line; (line = helper.readLine()) != "ready";) {
      ASSERT_FALSE(line.empty()) << "the helper ended early";
      ASSERT_EQ(line.rfind("child ", 0), 0u) << line;
      children.push_back(std::stoi(line.substr(6)));
    }
    ASSERT_EQ(children.size(), 4u);
    // The threads that started them have ended; the children run on while the program lives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (pid_t child : children) EXPECT_TRUE(running(child)) << child;

    if (killed)
      helper.signal(SIGKILL);
    else
      std::ofstream(dir.path / "return") << "";
    helper.wait();
    EXPECT_TRUE(allGone(children, std::chrono::seconds(30)));
    for (pid_t child : children)
      if (running(child)) ::kill(child, SIGKILL);
    std::ifstream marker(dir.path / "interrupted");
    std::string word;
    marker >> word;
    EXPECT_EQ(word, "interrupted");
    // A child that prints while it closes its work is not ended by SIGPIPE halfway: the program's
    // end of its output pipe has gone with the program.
    std::ifstream closed(dir.path / "closed");
    word.clear();
    closed >> word;
    EXPECT_EQ(word, "closed");
  }
}

}  // namespace
