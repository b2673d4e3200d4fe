// fetchora-cli cut: the clip assistant's cut from a run directory, with the real ffmpeg and a local
// HLS stream.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/clip/mediafixture.h"
#include "clip/clipper.h"
#include "download/childprocess.h"
#include "download/processrunner.h"
#include "tests/support/child.h"
#include "tests/support/processes.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;

struct CliRun {
  int code = -1;
  std::vector<std::string> lines;
  std::string out;
};

class CutCli : public ::testing::Test {
protected:
  static void SetUpTestSuite() { media_ = new cliptest::SuiteMedia("fetchora-cutcli-media"); }
  static void TearDownTestSuite() { delete media_; }
  void SetUp() override {
    ASSERT_TRUE(media_->made);
    ASSERT_NE(media_->server->port(), 0);
    base_ = fs::temp_directory_path() / ("fetchora-cutcli-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    run_ = base_ / "运行 dir";
    fs::create_directories(run_ / "Bin");
    fs::create_directories(run_ / "Download");
    fs::create_symlink(std::string(FETCHORA_DIST_DIR) + "/Bin/ffmpeg", run_ / "Bin" / "ffmpeg");
    fs::copy_file(media_->dir / "source.mp4", run_ / "Download" / "source.mp4");
  }
  void TearDown() override { fs::remove_all(base_); }

  CliRun cut(const std::vector<std::string>& args) {
    std::vector<std::string> argv{CLI_PATH, "--run-dir", run_.string(), "cut"};
    argv.insert(argv.end(), args.begin(), args.end());
    CliRun r;
    r.code = download::runCommand(argv, [&r](std::string_view piece) { r.out += piece; }).value_or(-1);
    std::size_t start = 0;
    for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
      r.lines.push_back(r.out.substr(start, end - start));
    return r;
  }
  // A file in the run directory's Download/, named in full as a caller outside it would.
  std::string inDownload(const std::string& name) const { return (run_ / "Download" / name).string(); }
  std::vector<std::string> downloadFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(run_ / "Download")) names.push_back(entry.path().filename().string());
    return names;
  }

  static cliptest::SuiteMedia* media_;
  fs::path base_, run_;
};

cliptest::SuiteMedia* CutCli::media_ = nullptr;

TEST_F(CutCli, CutsAStreamIntoTheGivenFolder) {
  const fs::path save = base_ / "save";
  fs::create_directories(save);
  const CliRun r = cut({media_->server->url("hls/index.m3u8"), "--from", "00:00:05", "--to", "00:00:15", "--name", "clip",
                     "--save-dir", save.string()});
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string path = (save / "clip.mp4").string();
  ASSERT_GE(r.lines.size(), 6u) << r.out;
  EXPECT_EQ(r.lines[0], std::string("label ") + clip::preparingText);
  EXPECT_EQ(r.lines[1], std::string("status ") + clip::workingText);
  EXPECT_EQ(r.lines[r.lines.size() - 4], std::string("label ") + clip::savedText + path);
  EXPECT_EQ(r.lines[r.lines.size() - 3], std::string("status ") + clip::savedText + path);
  EXPECT_EQ(r.lines[r.lines.size() - 2], std::string("status ") + clip::finishedText);
  EXPECT_EQ(r.lines.back(), "saved " + path);
  EXPECT_NEAR(cliptest::durationOf(path), 10.0, 0.5);
  EXPECT_EQ(downloadFiles(), (std::vector<std::string>{"source.mp4"}));
}

TEST_F(CutCli, NamedClipGoesToTheSettingsSaveFolder) {
  const fs::path save = base_ / "设置 save";
  fs::create_directories(save);
  std::ofstream(run_ / "Bin" / "setting.ini") << "[Setting]\npubSaveDir=" << save.string() << "\n";
  std::ofstream(save / "abc.mp3") << "taken";
  const CliRun r = cut({inDownload("source.mp4"), "--no-video", "--to", "00:00:03", "--name", "abc"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.lines.back(), "saved " + (save / "abc (1).mp3").string());
  EXPECT_EQ(cliptest::streamKinds(save / "abc (1).mp3"), (std::vector<std::string>{"audio"}));
}

TEST_F(CutCli, UnnamedClipIsSavedInDownload) {
  const CliRun r = cut({inDownload("source.mp4"), "--no-audio", "--from", "00:00:18"});
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_EQ(r.lines.back().rfind("saved " + (run_ / "Download").string() + "/", 0), 0u) << r.out;
  EXPECT_NEAR(cliptest::durationOf(r.lines.back().substr(6)), 2.0, 0.5);
}

TEST_F(CutCli, FailuresExitOneWithoutAFile) {
  const std::vector<std::vector<std::string>> cases = {
      {inDownload("source.mp4"), "--from", "00:00:08", "--to", "00:00:02", "--name", "x"},
      {inDownload("source.mp4"), "--from", "00:05:00", "--name", "x"},
      {media_->server->url("hls/index.m3u8"), "--from", "00:05:00", "--name", "x"},
      {media_->server->url("hls/none.m3u8")},
      {"/etc/hostname"},
      {""},
  };
  for (const auto& args : cases) {
    const CliRun r = cut(args);
    EXPECT_EQ(r.code, 1) << args[0] << "\n" << r.out;
    EXPECT_EQ(r.out.find("saved "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(clip::savedText), std::string::npos) << r.out;
    EXPECT_EQ(downloadFiles(), (std::vector<std::string>{"source.mp4"})) << args[0];
    // The reason is said on standard error as well, and no closing text follows it.
    EXPECT_NE(r.out.find("\nfetchora-cli: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(clip::finishedText), std::string::npos) << r.out;
  }
  EXPECT_NE(cut({""}).out.find(std::string("message ") + clip::emptySourceText), std::string::npos);
  EXPECT_NE(cut({"/etc/hostname"}).out.find(std::string("label ") + clip::refusedText), std::string::npos);
  // A start past the end leaves ffmpeg an empty clip, which is not taken for one; on a stream, whose
  // length is read first, nothing is cut.
  for (const std::string& source : {inDownload("source.mp4"), media_->server->url("hls/index.m3u8")}) {
    const CliRun pastTheEnd = cut({source, "--from", "00:05:00"});
    EXPECT_NE(std::find(pastTheEnd.lines.begin(), pastTheEnd.lines.end(), std::string("label ") + clip::failedText),
              pastTheEnd.lines.end())
        << pastTheEnd.out;
  }
}

// Each run is in the run directory's log: its command line, what it said on standard error and its
// exit code; a cut's tool runs and task are there too. With --verbose those other lines of the log
// come on standard error as well, and every line the run prints without it stands unchanged.
TEST_F(CutCli, RunsAreLoggedAndVerboseShowsTheLog) {
  const std::string missing = inDownload("missing.mp4");
  const CliRun quiet = cut({missing, "--name", "x"});
  ASSERT_EQ(quiet.code, 1) << quiet.out;
  const auto logText = [this] {
    std::ifstream in(run_ / "Bin" / "fetchora.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string log = logText();
  EXPECT_NE(log.find("] cli: started: "), std::string::npos) << log;
  EXPECT_NE(log.find(" --run-dir '" + run_.string() + "' cut '" + missing + "' --name x\n"), std::string::npos) << log;
  int failures = 0;
  for (const std::string& line : quiet.lines) {
    if (line.rfind("fetchora-cli: ", 0) != 0) continue;
    ++failures;
    EXPECT_NE(log.find("] cli: " + line + "\n"), std::string::npos) << line << "\n" << log;
  }
  EXPECT_GT(failures, 0) << quiet.out;
  EXPECT_NE(log.find("] cli: exit code 1\n"), std::string::npos) << log;

  std::vector<std::string> argv{CLI_PATH, "--verbose", "--run-dir", run_.string(), "cut", missing, "--name", "x"};
  std::string out;
  EXPECT_EQ(download::runCommand(argv, [&out](std::string_view piece) { out += piece; }), 1);
  std::vector<std::string> printed;
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    if (const std::string line = out.substr(start, end - start); line.find("Z fetchora-cli[") == std::string::npos)
      printed.push_back(line);
  EXPECT_EQ(printed, quiet.lines) << out;

  argv = {CLI_PATH, "--run-dir", run_.string(), "--verbose", "cut", inDownload("source.mp4"), "--no-audio", "--from",
          "00:00:18"};
  out.clear();
  EXPECT_EQ(download::runCommand(argv, [&out](std::string_view piece) { out += piece; }), 0) << out;
  EXPECT_NE(out.find("] tool: "), std::string::npos) << out;
  EXPECT_NE(out.find("/Bin/ffmpeg' -ss 00:00:18 -i "), std::string::npos) << out;
  log = logText();
  EXPECT_NE(log.find("] task: clip "), std::string::npos) << log;
  EXPECT_NE(log.find(", exit status 0\n"), std::string::npos) << log;
}

// SOURCE and --save-dir are the caller's: a relative one is taken from the working directory, and
// the texts name it in full.
TEST_F(CutCli, RelativePathsAreTheCallers) {
  // Started in Download/: the run directory holds no source.mp4 of its own, and the clip goes to a
  // folder beside Download/.
  fs::create_directories(run_ / "saved");
  const std::string command = "cd '" + (run_ / "Download").string() + "' && '" + CLI_PATH + "' --run-dir '" +
                              run_.string() + "' cut source.mp4 --to 00:00:02 --name rel --save-dir ../saved 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  const std::string saved = (run_ / "saved" / "rel.mp4").string();
  EXPECT_NE(out.find("status " + std::string(clip::savedText) + saved + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("saved " + saved + "\n"), std::string::npos) << out;
  EXPECT_NEAR(cliptest::durationOf(saved), 2.0, 0.5);
}

// SIGTERM sent to fetchora-cli stops a cut of a slow stream as Ctrl+C would: ffmpeg closes what it
// cut, which is judged and kept, and the reason is said.
TEST_F(CutCli, SigtermStopsTheCutAndKeepsWhatItCut) {
  test_support::Child origin({"python3", std::string(FETCHORA_SOURCE_DIR) + "/tests/cli/badorigin.py", "--segment",
                              (media_->dir / "hls" / "index0.ts").string()},
                             {});
  const std::string slow = "http://127.0.0.1:" + origin.readLine() + "/slow.m3u8";
  download::ChildProcess cli;
  ASSERT_TRUE(cli.start({CLI_PATH, "--run-dir", run_.string(), "cut", slow, "--name", "stopped"}));
  std::string out;
  // Two seconds cut, of the stream's sixty.
  while (out.find("label 00:00:02") == std::string::npos &&
         cli.read(out, std::chrono::seconds(30)) == download::ChildProcess::Read::Output) {
  }
  ASSERT_NE(out.find("label 00:00:02"), std::string::npos) << out;
  ::kill(cli.pid(), SIGTERM);
  for (int reads = 0; reads < 100 && cli.read(out, std::chrono::seconds(25)) != download::ChildProcess::Read::Closed;
       ++reads) {
  }
  ASSERT_TRUE(cli.waitForExit(std::chrono::seconds(5))) << out;
  EXPECT_EQ(cli.exitCode(), 1) << out;
  const std::string kept = (run_ / "Download" / "stopped.mp4").string();
  // Said as a stop, with what was kept.
  EXPECT_NE(out.find("\nfetchora-cli: " + std::string(clip::stoppedText) + "已剪辑的部分留在：" + kept + "\n"),
            std::string::npos)
      << out;
  EXPECT_GE(cliptest::durationOf(kept), 1.0);
}

// fetchora-cli killed (kill -9) during a cut: its ffmpeg, ended by the guard, leaves the part it
// cut under the task's ID; the next command on the run directory saves it under the clip's name.
TEST_F(CutCli, AClipKilledMidwayIsSavedUnderItsNameAtTheNextStart) {
  test_support::Child origin({"python3", std::string(FETCHORA_SOURCE_DIR) + "/tests/cli/badorigin.py", "--segment",
                              (media_->dir / "hls" / "index0.ts").string()},
                             {});
  const std::string slow = "http://127.0.0.1:" + origin.readLine() + "/slow.m3u8";
  download::ChildProcess cli;
  ASSERT_TRUE(cli.start({CLI_PATH, "--run-dir", run_.string(), "cut", slow, "--name", "killed"}));
  std::string out;
  while (out.find("label 00:00:02") == std::string::npos &&
         cli.read(out, std::chrono::seconds(30)) == download::ChildProcess::Read::Output) {
  }
  ASSERT_NE(out.find("label 00:00:02"), std::string::npos) << out;
  ::kill(cli.pid(), SIGKILL);
  cli.waitForExit(std::chrono::seconds(5));
  // The guard ends its ffmpeg a moment later, which closes the file.
  const std::string tool = (run_ / "Bin" / "ffmpeg").string();
  const auto ffmpegGone = [&] {
    return !test_support::anyProcess([&](const std::string& line) { return line.rfind(tool + '\0', 0) == 0; });
  };
  test_support::waitUntil(ffmpegGone, std::chrono::seconds(10), std::chrono::milliseconds(100));
  ASSERT_TRUE(ffmpegGone());
  EXPECT_FALSE(fs::exists(run_ / "Download" / "killed.mp4"));

  // Any command on the run directory recovers it first; the save folder is Download/ by default.
  const CliRun next = cut({inDownload("source.mp4"), "--from", "00:00:00", "--to", "00:00:01", "--name", "second"});
  const std::string kept = inDownload("killed.mp4");
  EXPECT_NE(next.out.find("已恢复上次未完成的任务：killed.mp4 已移到保存目录"), std::string::npos) << next.out;
  EXPECT_GE(cliptest::durationOf(kept), 1.0);
  for (const std::string& name : downloadFiles()) EXPECT_EQ(name.find('-'), std::string::npos) << name;
}

TEST_F(CutCli, BadArgumentsExitTwo) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--from"}, {"a", "b"}, {"a", "--name"}, {"a", "--bogus"}}) {
    const CliRun r = cut(args);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find("usage: fetchora-cli cut SOURCE"), std::string::npos) << r.out;
  }
}

}  // namespace
