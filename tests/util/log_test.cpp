#include "util/log.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "util/plainfrontend.h"

namespace fs = std::filesystem;

namespace {

class Log : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fetchora-log-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Bin");
    ASSERT_TRUE(util::log::open(dir_.string()));
  }
  void TearDown() override {
    util::log::close();
    fs::remove_all(dir_);
  }
  std::string file(const std::string& name = "fetchora.log") const {
    std::ifstream in(dir_ / "Bin" / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> all;
    std::istringstream in(file());
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }
  fs::path dir_;
};

// The end of a task names its list, ID, verdict and title, and gives as its reason the status text
// the ending thread wrote last, not one another thread wrote meanwhile.
TEST_F(Log, TaskEndGivesVerdictAndTheEndingThreadsReason) {
  util::PlainFrontend frontend(dir_.string());
  util::ReplayTaskRecord task = util::replayTask("", "https://live.test/a.m3u8", "回放一", "r1");
  task.savedPath = "/saved/回放一.mp4";
  frontend.taskList(util::ListKind::Replay).add(task);
  frontend.setStatusText("下载失败（文件不完整），文件留在：/run/Download/r1.mp4");
  std::thread([&frontend] { frontend.setStatusText("其它正在下载，请排队待侯下载..."); }).join();
  frontend.taskEnded(util::ListKind::Replay, "r1", util::TaskState::Failed);
  // The reason is used once: a later end on this thread without a status text gives none.
  frontend.taskEnded(util::ListKind::Replay, "r1", util::TaskState::Done);

  const std::vector<std::string> all = lines();
  ASSERT_EQ(all.size(), 2u) << file();
  EXPECT_NE(all[0].find("] task: replay r1 ended 下载失败: 回放一 (下载失败（文件不完整），文件留在：/run/Download/r1.mp4) "
                        "saved at /saved/回放一.mp4"),
            std::string::npos)
      << all[0];
  EXPECT_NE(all[1].find("] task: replay r1 ended 下载完成: 回放一 saved at"), std::string::npos) << all[1];
  // Each line starts with its time in UTC and the program that wrote it.
  EXPECT_EQ(all[0][4], '-');
  EXPECT_EQ(all[0][23], 'Z');
}

// Cookie and Authorization values, a tool's secret options and an address's password never reach
// the log; everything else of the command line does.
TEST(LogMasking, CommandLinesKeepNoSecrets) {
  const struct {
    std::vector<std::string> argv;
    const char* shown;
  } cases[] = {
      {{"Bin/ffmpeg", "-headers", "Cookie: sid=S1; pdd=S2\r\nReferer: https://shop.test/\r\n", "-i", "u"},
       "Bin/ffmpeg -headers 'Cookie: ***\r\nReferer: https://shop.test/\r\n' -i u"},
      {{"Bin/ffmpeg", "-headers", "referer: r\r\n  authorization: Bearer T0KEN\r\n"},
       "Bin/ffmpeg -headers 'referer: r\r\n  authorization: ***\r\n'"},
      {{"Bin/ffmpeg", "-cookies", "sid=S1; path=/; domain=shop.test", "-i", "u"}, "Bin/ffmpeg -cookies *** -i u"},
      {{"Bin/aria2c", "--header=Cookie: sid=S1", "--header", "Proxy-Authorization: Basic QQ==", "--http-passwd=pw"},
       "Bin/aria2c '--header=Cookie: ***' --header 'Proxy-Authorization: ***' --http-passwd=***"},
      {{"Bin/aria2c", "https://user:pa55@cdn.test/a?x=1", "https://cdn.test/b@c"},
       "Bin/aria2c 'https://user:***@cdn.test/a?x=1' https://cdn.test/b@c"},
      {{"Bin/ffmpeg", "-i", "it's here.mp4"}, "Bin/ffmpeg -i 'it'\\''s here.mp4'"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::log::commandLine(c.argv), c.shown) << c.argv[1];
}

// Past 5 MB the log moves aside as fetchora.log.1 and a new one starts; only two files are kept.
TEST_F(Log, RotatesAtFiveMegabytesKeepingTwoFiles) {
  const std::string filler(4000, 'x');
  const fs::path current = dir_ / "Bin" / "fetchora.log";
  const fs::path before = dir_ / "Bin" / "fetchora.log.1";
  std::uintmax_t largest = 0;
  int n = 0;
  // About 1,300 lines fill it; the bound only keeps a broken rotation from running for ever.
  while (!fs::exists(before) && n < 3000) {
    util::log::write("test", "first " + std::to_string(n++) + " " + filler);
    largest = std::max(largest, fs::file_size(current));
  }
  ASSERT_TRUE(fs::exists(before)) << largest;
  EXPECT_LE(largest, util::log::rotateBytes);
  EXPECT_GT(largest, util::log::rotateBytes - 8192);
  EXPECT_EQ(fs::file_size(before), largest);
  // The line that did not fit went into the new log.
  EXPECT_NE(file().find("first " + std::to_string(n - 1) + " "), std::string::npos);
  EXPECT_EQ(file("fetchora.log.1").find("first " + std::to_string(n - 1) + " "), std::string::npos);

  // Another rotation drops the oldest file.
  for (int i = 0; i <= n; ++i) util::log::write("test", "second " + std::to_string(i) + " " + filler);
  EXPECT_EQ(file("fetchora.log.1").find("first 0 "), std::string::npos);
  EXPECT_NE(file("fetchora.log.1").find("second 0 "), std::string::npos);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ / "Bin")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fetchora.log", "fetchora.log.1"}));
}

// A storm of engine failures writes the first few with their what and leaves out the rest.
TEST_F(Log, EngineFailuresAreRateLimited) {
  for (int i = 0; i < 200; ++i) util::log::engineFailure("handshake", "wrong version number");
  const std::vector<std::string> all = lines();
  EXPECT_EQ(all.size(), static_cast<std::size_t>(util::log::failureBurst));
  for (const std::string& line : all)
    EXPECT_NE(line.find("] engine: handshake: wrong version number"), std::string::npos) << line;
}

// What was written before any log was open goes into the first one opened; the preamble (a
// command line) only goes in before another line, so a run that logs nothing leaves no file.
TEST_F(Log, LinesBeforeTheLogOpensAndThePreamble) {
  util::log::close();
  fs::remove(dir_ / "Bin" / "fetchora.log");
  util::log::setPreamble("cli", "started: fetchora-cli analyze page.html");
  ASSERT_TRUE(util::log::open(dir_.string()));
  util::log::close();
  EXPECT_FALSE(fs::exists(dir_ / "Bin" / "fetchora.log"));

  util::log::setPreamble("cli", "started: fetchora-cli cut missing.mp4");
  util::log::writeQuiet("cli", "fetchora-cli: cannot read missing.mp4");
  ASSERT_TRUE(util::log::open(dir_.string()));
  const std::vector<std::string> all = lines();
  ASSERT_EQ(all.size(), 2u) << file();
  EXPECT_NE(all[0].find("] cli: started: fetchora-cli cut missing.mp4"), std::string::npos) << all[0];
  EXPECT_NE(all[1].find("] cli: fetchora-cli: cannot read missing.mp4"), std::string::npos) << all[1];
  // A folder that cannot take the log is said at once.
  EXPECT_FALSE(util::log::open((dir_ / "none").string()));
}

}  // namespace
