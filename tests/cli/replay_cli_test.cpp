#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "download/childprocess.h"
#include "tests/download/hlsfixture.h"
#include "tests/support/child.h"
#include "tests/support/processes.h"
#include "tests/support/smalldisk.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using testing_support::HlsFixture;

namespace {

struct CliRun {
  int code = -1;
  std::string out;
  bool has(const std::string& line) const { return ("\n" + out).find("\n" + line + "\n") != std::string::npos; }
  // Whether these lines come in this order (others may stand between them).
  bool inOrder(const std::vector<std::string>& lines) const {
    const std::string text = "\n" + out;
    std::size_t at = 0;
    for (const std::string& line : lines) {
      at = text.find("\n" + line + "\n", at);
      if (at == std::string::npos) return false;
      ++at;
    }
    return true;
  }
};

fs::path suiteRoot() { return fs::temp_directory_path() / ("fetchora-replay-cli-" + std::to_string(::getpid())); }

class ReplayCli : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    hls_ = new HlsFixture(suiteRoot() / "www");
    fs::create_directories(run() / "Bin");
    for (const char* tool : {"aria2c", "ffmpeg"})
      fs::create_symlink(fs::path(FETCHORA_DIST_DIR) / "Bin" / tool, run() / "Bin" / tool);
  }
  static void TearDownTestSuite() {
    delete hls_;
    fs::remove_all(suiteRoot());
  }
  void SetUp() override { ASSERT_TRUE(hls_->ready()); }

  static fs::path run() { return suiteRoot() / "run"; }
  // fetchora-cli from the test run directory, its output (standard output and error) collected.
  static CliRun cli(std::vector<std::string> args) {
    args.insert(args.begin(), {CLI_PATH, "--run-dir", run().string()});
    download::ChildProcess child;
    CliRun result;
    if (!child.start(args)) return result;
    while (child.read(result.out, std::chrono::seconds(60)) == download::ChildProcess::Read::Output) {
    }
    child.waitForExit(std::chrono::seconds(60));
    result.code = child.exitCode().value_or(-1);
    return result;
  }

  static HlsFixture* hls_;
};

HlsFixture* ReplayCli::hls_ = nullptr;

TEST_F(ReplayCli, PlaylistPrintsSegmentsPartsAndCodes) {
  CliRun r = cli({"playlist", hls_->url("disc.m3u8")});
  EXPECT_EQ(r.code, 0);
  const int n = hls_->segmentCount();
  std::string expected = "code 0\n";
  for (int i = 0; i < n; ++i) expected += "seg " + hls_->url("seg" + std::to_string(i) + ".ts") + "\n";
  expected += "parts 0,2," + std::to_string(n) + "\n";
  EXPECT_EQ(r.out, expected);

  r = cli({"playlist", hls_->url("master.m3u8")});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.has("seg " + hls_->url("seg0.ts"))) << r.out;
  EXPECT_TRUE(r.has("parts " + std::to_string(n)));

  // The code line, then the reason on standard error.
  const struct {
    const char* name;
    const char* code;
    const char* why;
  } failures[] = {{"bad.m3u8", "code -1\n", "not an HLS playlist"},
                  {"open.m3u8", "code 2\n", "the playlist is still open (no end marker)"},
                  {"key.m3u8", "code 4\n", "the segments are encrypted in a way that cannot be read"}};
  for (const auto& failure : failures) {
    r = cli({"playlist", hls_->url(failure.name)});
    EXPECT_EQ(r.code, 1) << failure.name;
    EXPECT_EQ(r.out, failure.code + ("fetchora-cli: " + hls_->url(failure.name) + ": " + failure.why + "\n"))
        << failure.name;
  }
  EXPECT_EQ(cli({"playlist"}).code, 2);
}

TEST_F(ReplayCli, PlaylistPrintsKeysMapsAndRangesBeforeTheirSegments) {
  ASSERT_TRUE(hls_->makeForms());
  CliRun r = cli({"playlist", hls_->url("aes.m3u8")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find("code 0\nkey 1 " + hls_->url("key.bin") + " 00112233445566778899aabbccddeeff\nseg " +
                       hls_->url("e0.ts") + "\nseg " + hls_->url("e1.ts") + "\n"),
            0u)
      << r.out;
  r = cli({"playlist", hls_->url("aesseq.m3u8")});
  EXPECT_EQ(r.out.find("code 0\nkey 1 " + hls_->url("aes-key") + " seq\nseg " + hls_->url("seq0.bin") + "\n"), 0u) << r.out;
  r = cli({"playlist", hls_->url("fmp4.m3u8")});
  EXPECT_EQ(r.out.find("code 0\nmap 1 " + hls_->url("init.mp4") + "\nseg " + hls_->url("f0.m4s") + "\nseg " +
                       hls_->url("f1.m4s") + "\n"),
            0u)
      << r.out;
  // Ranges of the one file, each following on from the one before.
  r = cli({"playlist", hls_->url("single.m3u8")});
  EXPECT_EQ(r.code, 0);
  const std::string playlist = hls_->read("single.m3u8");
  std::string expected = "code 0\n";
  int n = 0;
  for (std::size_t at = playlist.find("#EXT-X-BYTERANGE:"); at != std::string::npos;
       at = playlist.find("#EXT-X-BYTERANGE:", at + 1))
    expected += "range " + std::to_string(++n) + " " + playlist.substr(at + 17, playlist.find('\n', at) - at - 17) +
                "\nseg " + hls_->url("single.ts") + "\n";
  EXPECT_EQ(r.out, expected + "parts " + std::to_string(n) + "\n");
  EXPECT_EQ(n, hls_->segmentCount());
}

TEST_F(ReplayCli, ReplayInRepairModeFollowsTheRowAndSavesTheParts) {
  const fs::path saved = suiteRoot() / "saved-repair";
  const CliRun r = cli({"replay", "--repair", "--save-parts", "--threads", "3", "--save-dir", saved.string(),
                     hls_->url("disc.m3u8"), "回放.mp4"});
  EXPECT_EQ(r.code, 0) << r.out;
  for (const char* line : {"row replay 0", "cell replay 0 5 下载中...", "cell replay 0 5 转码中...",
                           "status Fetchora正在拼命下载中...", "cell replay 0 7 .mp4", "removed replay 0"})
    EXPECT_TRUE(r.has(line)) << line << "\n" << r.out;
  EXPECT_TRUE(r.has("saved " + (saved / "回放.mp4").string())) << r.out;
  // Repair mode marks the type before it says where the file went.
  EXPECT_TRUE(r.inOrder({"cell replay 0 7 .mp4", "status 下载完成，文件保存在：" + (saved / "回放.mp4").string(),
                         "cell replay 0 5 下载完成", "removed replay 0"}))
      << r.out;
  EXPECT_TRUE(fs::exists(saved / "回放 - 分拆2.mp4"));
  EXPECT_TRUE(fs::exists(saved / "回放 - 分拆3.mp4"));
  EXPECT_LT(std::abs(testing_support::mediaSeconds((saved / "回放.mp4").string()) - HlsFixture::sourceSeconds), 1.0);
}

TEST_F(ReplayCli, ReplayFollowsTheSettingsAndFailsWhenNothingIsSaved) {
  const fs::path saved = suiteRoot() / "saved-default";
  std::ofstream(run() / "Bin" / "setting.ini") << "[Setting]\ncheckedMode=真\npubSaveDir=" << saved.string() << "\n";
  CliRun r = cli({"replay", hls_->url("index.m3u8"), "默认"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(r.has("status 【Fetchora】正在拼命下载中...")) << r.out;
  EXPECT_TRUE(r.has("saved " + (saved / "默认.mp4").string())) << r.out;
  // The default mode says where the file went, then marks the type, then the row reads done.
  EXPECT_TRUE(r.inOrder({"status 下载完成，文件保存在：" + (saved / "默认.mp4").string(), "cell replay 0 7 .mp4",
                         "cell replay 0 5 下载完成", "removed replay 0"}))
      << r.out;

  r = cli({"replay", "http://127.0.0.1:1/none.m3u8", "gone"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.has("cell replay 0 5 下载失败")) << r.out;
  EXPECT_EQ(r.out.find("saved "), std::string::npos);
  fs::remove(run() / "Bin" / "setting.ini");

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"replay"}, {"replay", "u"}, {"replay", "--threads", "0", "u", "t"}, {"replay", "--bogus", "u", "t"}})
    EXPECT_EQ(cli(bad).code, 2);
}

TEST_F(ReplayCli, DefaultModeOnAFullDiskFailsAndSavesNothing) {
  const fs::path saved = suiteRoot() / "saved-full";
  std::ofstream(run() / "Bin" / "setting.ini") << "[Setting]\ncheckedMode=真\npubSaveDir=" << saved.string() << "\n";
  fs::create_directories(run() / "Download");
  CliRun r;
  const std::string refused = testing_support::onSmallDisk(run() / "Download", 64 * 1024, [&] {
    r = cli({"replay", hls_->url("index.m3u8"), "满了"});
  });
  fs::remove(run() / "Bin" / "setting.ini");
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(r.has("cell replay 0 5 下载失败")) << r.out;
  EXPECT_NE(r.out.find("status 下载失败（磁盘空间不足）"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("saved "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("下载完成"), std::string::npos) << r.out;
  EXPECT_TRUE(!fs::exists(saved) || fs::is_empty(saved));
}

TEST_F(ReplayCli, DefaultModeKeepsTheTitleWhenTheSaveFolderCannotBeMade) {
  const fs::path blocker = suiteRoot() / "not a folder";
  std::ofstream(blocker) << "in the way";
  const fs::path folder = blocker / "replays";
  std::ofstream(run() / "Bin" / "setting.ini") << "[Setting]\ncheckedMode=真\n";
  const CliRun r = cli({"replay", "--save-dir", folder.string(), hls_->url("index.m3u8"), "留下"});
  fs::remove(run() / "Bin" / "setting.ini");
  // The replay itself is whole: it is saved, beside the task folders, under its title.
  const fs::path kept = run() / "Download" / "留下.mp4";
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(r.has("status 保存目录无法写入：" + folder.string() + "，文件留在：" + kept.string())) << r.out;
  EXPECT_TRUE(r.has("saved " + kept.string())) << r.out;
  EXPECT_LT(std::abs(testing_support::mediaSeconds(kept.string()) - HlsFixture::sourceSeconds), 1.0);
  fs::remove(kept);
}

// A relative --save-dir is the caller's, from the working directory, and the texts name it in full.
TEST_F(ReplayCli, ARelativeSaveFolderIsTakenFromTheWorkingDirectory) {
  const fs::path caller = suiteRoot() / "caller";
  fs::create_directories(caller);
  download::ChildProcess child;
  ASSERT_TRUE(child.start({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", caller.string(), CLI_PATH, "--run-dir",
                           run().string(), "replay", "--repair", "--save-dir", "out", hls_->url("index.m3u8"), "相对"}));
  std::string out;
  while (child.read(out, std::chrono::seconds(60)) != download::ChildProcess::Read::Closed) {
  }
  ASSERT_TRUE(child.waitForExit(std::chrono::seconds(10)));
  EXPECT_EQ(child.exitCode(), 0) << out;
  const fs::path saved = caller / "out" / "相对.mp4";
  EXPECT_NE(out.find("\nstatus 下载完成，文件保存在：" + saved.string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nsaved " + saved.string() + "\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(saved));
  EXPECT_FALSE(fs::exists(run() / "out"));
}

// SIGINT sent to fetchora-cli alone stops the replay as Ctrl+C does, also where the shell that
// started it had SIGINT ignored (a background job): the download ends early, nothing is called
// saved, and the reason is said.
TEST_F(ReplayCli, SigintToTheProcessAloneStopsTheDownload) {
  test_support::Child origin({"python3", std::string(FETCHORA_SOURCE_DIR) + "/tests/cli/badorigin.py", "--segment",
                              (suiteRoot() / "www" / "hls" / "seg0.ts").string()},
                             {});
  const std::string slow = "http://127.0.0.1:" + origin.readLine() + "/slow.m3u8";
  download::ChildProcess child;
  ASSERT_TRUE(child.start({"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\"", CLI_PATH, "--run-dir", run().string(),
                           "replay", slow, "停下"}));
  std::string out;
  // The download runs once the queue has said so; sixty slow segments keep it running a while.
  while (out.find("下载中") == std::string::npos &&
         child.read(out, std::chrono::seconds(30)) == download::ChildProcess::Read::Output) {
  }
  ASSERT_NE(out.find("下载中"), std::string::npos) << out;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::kill(child.pid(), SIGINT);
  // What it says to the end; well before the last segment would have come.
  for (int reads = 0; reads < 100 && child.read(out, std::chrono::seconds(25)) != download::ChildProcess::Read::Closed;
       ++reads) {
  }
  ASSERT_TRUE(child.waitForExit(std::chrono::seconds(5))) << out;
  EXPECT_EQ(child.exitCode(), 1) << out;
  EXPECT_EQ(out.find("\nsaved "), std::string::npos) << out;
  // Said as a stop, with what was kept; never as a fault of the file.
  EXPECT_NE(out.find("\nfetchora-cli: 已停止，"), std::string::npos) << out;
  EXPECT_NE(out.find("\nstatus 已停止，"), std::string::npos) << out;
}

// The names in Download/ of the run directory.
std::set<std::string> downloadNames(const fs::path& run) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(run / "Download", ec)) names.insert(entry.path().filename().string());
  return names;
}

// The segment files of a folder that arrived whole (no aria2c control file beside them).
std::set<std::string> wholeSegments(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".ts" && fs::file_size(entry.path(), ec) > 0 &&
        !fs::exists(entry.path().string() + ".aria2"))
      names.insert(name);
  }
  return names;
}

// A replay that failed on a 404 segment is taken up by the next run of the same stream: only the
// missing segment is fetched, and nothing of the first run is left in Download/.
TEST_F(ReplayCli, ASecondRunOfAFailedReplayFetchesOnlyWhatIsMissing) {
  const fs::path saved = suiteRoot() / "saved-resumed";
  const std::set<std::string> before = downloadNames(run());
  hls_->deny({"seg2.ts"});
  CliRun r = cli({"replay", "--repair", "--save-dir", saved.string(), hls_->url("index.m3u8"), "续传"});
  hls_->deny({});
  EXPECT_EQ(r.code, 1) << r.out;
  std::set<std::string> added;
  for (const std::string& name : downloadNames(run()))
    if (!before.count(name)) added.insert(name);
  ASSERT_EQ(added.size(), 1u) << r.out;
  const std::string id = *added.begin();
  EXPECT_EQ(wholeSegments(run() / "Download" / id).size(), static_cast<std::size_t>(hls_->segmentCount() - 1));

  hls_->takeRequests();
  r = cli({"replay", "--repair", "--save-dir", saved.string(), hls_->url("index.m3u8"), "续传"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(r.has("saved " + (saved / "续传.mp4").string())) << r.out;
  std::vector<std::string> segments;
  for (const std::string& path : hls_->takeRequests())
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".ts") == 0) segments.push_back(path);
  EXPECT_EQ(segments, std::vector<std::string>{"/hls/seg2.ts"});
  EXPECT_LT(std::abs(testing_support::mediaSeconds((saved / "续传.mp4").string()) - HlsFixture::sourceSeconds), 0.1);
  EXPECT_EQ(downloadNames(run()), before);
}

// fetchora-cli killed (kill -9) at half of a replay: the next run of the same stream does not take
// the half that was joined for the replay, and fetches only the segments that had not arrived.
TEST_F(ReplayCli, AReplayKilledHalfwayIsResumedByTheNextRun) {
  ASSERT_TRUE(hls_->makeLong());
  const fs::path saved = suiteRoot() / "saved-killed";
  const std::set<std::string> before = downloadNames(run());
  std::vector<std::string> held;
  for (int i = 20; i < 40; ++i) held.push_back("long" + std::to_string(i) + ".ts");
  hls_->stall(held);
  hls_->takeRequests();
  download::ChildProcess child;
  ASSERT_TRUE(child.start({CLI_PATH, "--run-dir", run().string(), "replay", "--repair", "--save-dir", saved.string(),
                           hls_->url("long.m3u8"), "半场"}));
  // Until the first half is on disk.
  std::string id;
  std::set<std::string> kept;
  std::string out;
  for (int tries = 0; tries < 300 && kept.size() < 20; ++tries) {
    child.read(out, std::chrono::milliseconds(100));
    for (const std::string& name : downloadNames(run()))
      if (!before.count(name) && fs::is_directory(run() / "Download" / name)) id = name;
    if (!id.empty()) kept = wholeSegments(run() / "Download" / id);
  }
  ASSERT_EQ(kept.size(), 20u) << out;
  ::kill(child.pid(), SIGKILL);
  child.waitForExit(std::chrono::seconds(10));
  // Its aria2c is ended by its guard a moment later.
  const auto aria2cGone = [&] {
    const std::string list = "--input-file=Download/" + id + "a.txt";
    return !test_support::anyProcess([&](const std::string& line) { return line.find(list) != std::string::npos; });
  };
  test_support::waitUntil(aria2cGone, std::chrono::seconds(10), std::chrono::milliseconds(100));
  EXPECT_TRUE(aria2cGone());
  hls_->stall({});
  hls_->takeRequests();

  const CliRun r = cli({"replay", "--repair", "--save-dir", saved.string(), hls_->url("long.m3u8"), "半场"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("半场 没有下载完"), std::string::npos) << r.out;
  EXPECT_TRUE(r.has("saved " + (saved / "半场.mp4").string())) << r.out;
  // Nothing half was moved to the save folder as the replay.
  EXPECT_EQ(fs::exists(saved / "半场 (1).mp4"), false);
  // Segment N of the playlist is kept as N.ts (from 1).
  std::set<std::string> keptPaths;
  for (const std::string& name : kept) keptPaths.insert("/hls/long" + std::to_string(std::stoi(name) - 1) + ".ts");
  int fetched = 0;
  for (const std::string& path : hls_->takeRequests()) {
    if (path.rfind("/hls/long", 0) == 0 && path.find(".ts") != std::string::npos) ++fetched;
    EXPECT_EQ(keptPaths.count(path), 0u) << path << " fetched again";
  }
  EXPECT_EQ(fetched, 20);
  EXPECT_LT(std::abs(testing_support::mediaSeconds((saved / "半场.mp4").string()) - HlsFixture::longSeconds), 0.2);
  EXPECT_EQ(downloadNames(run()), before);
}

// The same in default mode: ffmpeg, ended by the guard, leaves half the replay as a file that plays;
// the next start does not move it as the replay, and the next run of the stream saves it whole.
TEST_F(ReplayCli, ADefaultModeReplayKilledHalfwayIsNotTakenForTheReplay) {
  ASSERT_TRUE(hls_->makeLong());
  const fs::path saved = suiteRoot() / "saved-killed-default";
  std::ofstream(run() / "Bin" / "setting.ini") << "[Setting]\ncheckedMode=真\n";
  const std::set<std::string> before = downloadNames(run());
  std::vector<std::string> held;
  for (int i = 20; i < 40; ++i) held.push_back("long" + std::to_string(i) + ".ts");
  hls_->stall(held);
  download::ChildProcess child;
  ASSERT_TRUE(child.start({CLI_PATH, "--run-dir", run().string(), "replay", "--save-dir", saved.string(),
                           hls_->url("long.m3u8"), "默认半场"}));
  // Until ffmpeg has copied at least five seconds (it copies the first half at once, then waits).
  std::string out;
  const auto copied = [&out] {
    const std::size_t at = out.rfind(" 6 00:00:");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 9);
  };
  for (int reads = 0; reads < 100 && copied() < 5; ++reads) child.read(out, std::chrono::milliseconds(200));
  ::kill(child.pid(), SIGKILL);
  ASSERT_GE(copied(), 5) << out;
  child.waitForExit(std::chrono::seconds(10));
  const std::string tool = "Bin/ffmpeg";
  const auto ffmpegGone = [&] {
    const std::string address = hls_->url("long.m3u8");
    return !test_support::anyProcess([&](const std::string& line) {
      return line.find(address) != std::string::npos && line.rfind(tool + '\0', 0) == 0;
    });
  };
  test_support::waitUntil(ffmpegGone, std::chrono::seconds(10), std::chrono::milliseconds(100));
  EXPECT_TRUE(ffmpegGone());
  hls_->stall({});

  const CliRun r = cli({"replay", "--save-dir", saved.string(), hls_->url("long.m3u8"), "默认半场"});
  fs::remove(run() / "Bin" / "setting.ini");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("默认半场 没有下载完"), std::string::npos) << r.out;
  EXPECT_TRUE(r.has("saved " + (saved / "默认半场.mp4").string())) << r.out;
  EXPECT_FALSE(fs::exists(saved / "默认半场 (1).mp4"));
  EXPECT_LT(std::abs(testing_support::mediaSeconds((saved / "默认半场.mp4").string()) - HlsFixture::longSeconds), 1.0);
  EXPECT_EQ(downloadNames(run()), before);
}

}  // namespace
