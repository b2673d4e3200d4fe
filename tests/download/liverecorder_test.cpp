// Live recording: the ffmpeg pieces, the natural end, the stop button's path with the real stop
// tool, names and addresses from pages, and real ffmpeg recordings of local HLS and FLV streams.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "download/childprocess.h"
#include "download/liverecorder.h"
#include "download/processrunner.h"
#include "util/plainfrontend.h"
#include "util/safename.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string recordingText = "下载中...";
const std::string doneText = "下载完成";
const std::string failedText = "下载失败";

// Stands in for ffmpeg where the stream itself does not matter. It keeps its arguments and pid in
// Bin/ffmpeg.args and acts on the address's path: /none opens nothing and leaves no file, /short
// records a moment and ends, /long records until SIGINT and then takes a while to close its file.
const char* fakeFfmpeg = R"(#!/bin/sh
{ echo "$$"; for a in "$@"; do printf '%s\n' "$a"; done; } > "$0.$$.args"
eval out=\${$#}
case "$2" in
  */none*) echo "http://127.0.0.1: Connection refused"; exit 1 ;;
  */short*) echo "frame=1 time=00:00:01.50 bitrate=1kbit/s"; printf 'recorded' > "$out"; exit 0 ;;
  */quick*) printf 'recorded' > "$out"; sleep 0.0$(( $$ % 10 )); exit 0 ;;
esac
trap 'sleep 1; printf closed >> "$out"; exit 255' INT
printf 'recorded ' > "$out"
echo "frame=1 time=00:00:00.50 bitrate=1kbit/s"
sleep 0.3
echo "frame=2 time=00:00:02.00 bitrate=1kbit/s"
while :; do sleep 0.05; done
)";

template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit) {
  const auto due = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > due) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A run directory with Bin/ffmpeg (the real one or the stand-in), Bin/Haltrec and a save folder
// of its own; the working directory while a test runs, as it is for the program.
class LiveRun : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("fetchora-live-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    run_ = root_ / "run dir";
    fs::create_directories(run_ / "Bin");
    fs::create_directories(run_ / "Download");
    fs::create_directories(root_ / "Saved");
    fs::create_symlink(HALTREC_PATH, run_ / "Bin" / "Haltrec");
    previous_ = fs::current_path();
    fs::current_path(run_);
    frontend_ = std::make_unique<util::PlainFrontend>(run_.string());
    frontend_->settings().setSaveDir(saveDir().string());
  }

  void TearDown() override {
    recorder_.reset();
    frontend_.reset();
    stopServer();
    fs::current_path(previous_);
    fs::remove_all(root_);
  }

  void useRealFfmpeg() { fs::create_symlink(fs::path(FETCHORA_DIST_DIR) / "Bin" / "ffmpeg", run_ / "Bin" / "ffmpeg"); }
  void useFakeFfmpeg() {
    const fs::path path = run_ / "Bin" / "ffmpeg";
    std::ofstream(path) << fakeFfmpeg;
    fs::permissions(path, fs::perms::owner_all);
  }

  download::LiveRecorder& recorder() {
    if (!recorder_) recorder_ = std::make_unique<download::LiveRecorder>(*frontend_);
    return *recorder_;
  }
  util::MemoryTaskList& list() { return frontend_->memoryList(util::ListKind::Live); }
  fs::path saveDir() const { return root_ / "Saved"; }

  // The row the page analysis would add, with a task ID of its own.
  int addRow(const std::string& address, const std::string& title, const std::string& task = {}) {
    util::TaskList::Row cells;
    cells[1] = "直播";
    cells[2] = "https://mobile.yangkeduo.com/live.html?id=1";
    cells[3] = address;
    cells[4] = title;
    cells[5] = recordingText;
    cells[7] = address.find(".m3u8") != std::string::npos ? ".m3u8" : ".flv";
    cells[8] = task.empty() ? "1700000000000-" + std::to_string(100000 + list().rowCount()) : task;
    return list().addRow(cells);
  }
  int startRow(const std::string& address, const std::string& title, const std::string& task = {}) {
    const int row = addRow(address, title, task);
    recorder().startRecording(row);
    return row;
  }
  bool waitFinished(int row, std::chrono::milliseconds limit = 30s) {
    return waitFor([&] { return recorder().finished(row); }, limit);
  }
  fs::path workFile(int row) { return run_ / "Download" / (list().cell(row, 8) + ".mp4"); }

  // The stand-in's arguments (without argv[0]) of every run, by the pid it printed.
  std::vector<std::vector<std::string>> fakeRuns() const {
    std::vector<std::vector<std::string>> runs;
    for (const auto& entry : fs::directory_iterator(run_ / "Bin")) {
      if (entry.path().extension() != ".args") continue;
      std::ifstream in(entry.path());
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      runs.push_back(lines);
    }
    return runs;
  }

  // The local stream server (tests/download/fixtures/live_server.py); returns its address base.
  std::string startServer() {
    server_ = std::make_unique<download::ChildProcess>();
    download::ChildProcess::Options options;
    options.ownProcessGroup = true;  // the server and the ffmpeg makers it starts end together
    const fs::path work = root_ / "streams";
    fs::create_directories(work);
    EXPECT_TRUE(server_->start({"/usr/bin/python3", FETCHORA_SOURCE_DIR "/tests/download/fixtures/live_server.py",
                                (fs::path(FETCHORA_DIST_DIR) / "Bin" / "ffmpeg").string(), work.string(), "120"},
                               options));
    std::string out;
    const auto due = std::chrono::steady_clock::now() + 10s;
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < due)
      if (server_->read(out, 100ms) == download::ChildProcess::Read::Closed) break;
    const std::string port = out.substr(0, out.find('\n'));
    EXPECT_FALSE(port.empty()) << out;
    // Whatever the server says later is read and dropped, so that it never blocks on its pipe.
    drain_ = std::thread([server = server_.get()] {
      std::string ignored;
      while (server->read(ignored, 200ms) != download::ChildProcess::Read::Closed) ignored.clear();
    });
    return "http://127.0.0.1:" + port;
  }
  void stopServer() {
    if (!server_) return;
    ::kill(-server_->pid(), SIGTERM);
    server_->waitForExit(5s);
    if (drain_.joinable()) drain_.join();
    server_.reset();
  }

  fs::path root_;
  fs::path run_;
  fs::path previous_;
  std::unique_ptr<util::PlainFrontend> frontend_;
  std::unique_ptr<download::LiveRecorder> recorder_;
  std::unique_ptr<download::ChildProcess> server_;
  std::thread drain_;
};

// What ffprobe and a full decode say about a recording.
struct Probe {
  bool video = false;
  double duration = 0;
  bool decodes = false;
};

Probe probe(const fs::path& file) {
  Probe result;
  std::string out;
  download::runCommand({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type",
                        "-of", "default=noprint_wrappers=1", file.string()},
                       [&](std::string_view piece) { out += piece; });
  result.video = out.find("codec_type=video") != std::string::npos;
  const auto at = out.find("duration=");
  if (at != std::string::npos) result.duration = std::atof(out.c_str() + at + 9);
  std::string errors;
  const auto code = download::runCommand({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"},
                                         [&](std::string_view piece) { errors += piece; });
  result.decodes = code == 0 && errors.empty();
  return result;
}

bool playable(const Probe& p) { return p.video && p.duration > 0 && p.decodes; }

double recordedSeconds(const std::string& progress) {
  // "HH:MM:SS.ss" as ffmpeg prints it; anything else counts as nothing yet.
  int h = 0, m = 0;
  double s = 0;
  return std::sscanf(progress.c_str(), "%d:%d:%lf", &h, &m, &s) == 3 ? h * 3600 + m * 60 + s : 0;
}

// --- the stand-in ffmpeg: pieces, completion, names, addresses, the stop path ---

TEST_F(LiveRun, ArgumentPiecesByStreamTypeAndThePidInColumnNine) {
  useFakeFfmpeg();
  struct Case {
    std::string address;
    std::vector<std::string> arguments;  // after argv[0]; TASK stands for the task ID
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9/live/short.flv?token=a&b=c;d", {"-i", "", "-y", "Download/TASK.mp4"}},
      {"https://127.0.0.1:9/hls/short.m3u8", {"-i", "", "-c", "copy", "-f", "mpegts", "-y", "Download/TASK.mp4"}},
  };
  for (const auto& c : cases) {
    const int row = startRow(c.address, "title " + std::to_string(list().rowCount()));
    ASSERT_TRUE(waitFinished(row));
    const auto runs = fakeRuns();
    const auto run = std::find_if(runs.begin(), runs.end(), [&](const auto& lines) {
      return lines.size() > 2 && lines[2] == c.address;
    });
    ASSERT_NE(run, runs.end()) << c.address;
    EXPECT_EQ((*run)[0], list().cell(row, 9)) << "column 9 holds ffmpeg's own pid";
    std::vector<std::string> expected = c.arguments;
    for (auto& piece : expected) {
      if (piece.empty()) piece = c.address;
      if (piece == "Download/TASK.mp4") piece = "Download/" + list().cell(row, 8) + ".mp4";
    }
    EXPECT_EQ(std::vector<std::string>(run->begin() + 1, run->end()), expected) << c.address;
  }
}

TEST_F(LiveRun, NaturalEndMovesTheRecordingToTheSaveFolderOnce) {
  useFakeFfmpeg();
  const int row = startRow("http://127.0.0.1:9/short.flv", "主播的直播");
  ASSERT_TRUE(waitFinished(row));
  EXPECT_EQ(list().cell(row, 5), doneText);
  EXPECT_EQ(list().cell(row, 6), "00:00:01.50");
  EXPECT_EQ(readFile(saveDir() / "主播的直播.mp4"), "recorded");
  EXPECT_FALSE(fs::exists(workFile(row)));
  EXPECT_EQ(frontend_->notices(), 1);
  // Stop pressed on the finished row does nothing at all.
  recorder().stopRecording(row);
  EXPECT_EQ(frontend_->notices(), 1);
  EXPECT_TRUE(frontend_->statusTexts().empty());
}

TEST_F(LiveRun, NamesInTheSaveFolder) {
  useFakeFfmpeg();
  std::ofstream(saveDir() / "taken.mp4") << "earlier";
  struct Case {
    std::string title;
    std::string saved;  // empty: stays in Download/ under its task ID
  };
  const std::vector<Case> cases = {
      {"taken", "taken (1).mp4"},
      {"1700000000000-777777", ""},  // the title is the task ID: no move
      {"../../escape", util::safeFileName("../../escape", util::fileStemBytes) + ".mp4"},
      {"a/b\r\nc\x01", util::safeFileName("a/b\r\nc\x01", util::fileStemBytes) + ".mp4"},
      {"..", util::safeFileName("..", util::fileStemBytes) + ".mp4"},
      {std::string(100, 'x') + std::string(100, '\xe5') /* broken UTF-8 */ + std::string(300, 'y'),
       util::safeFileName(std::string(100, 'x') + std::string(100, '\xe5') + std::string(300, 'y'),
                          util::fileStemBytes) +
           ".mp4"},
  };
  for (const auto& c : cases) {
    const int row = startRow("http://127.0.0.1:9/short.flv", c.title, c.title == "1700000000000-777777" ? c.title : "");
    ASSERT_TRUE(waitFinished(row));
    EXPECT_EQ(list().cell(row, 5), doneText);
    if (c.saved.empty()) {
      EXPECT_EQ(readFile(workFile(row)), "recorded");
    } else {
      EXPECT_EQ(readFile(saveDir() / c.saved), "recorded") << c.saved;
      EXPECT_FALSE(fs::exists(workFile(row)));
    }
  }
  EXPECT_EQ(readFile(saveDir() / "taken.mp4"), "earlier");
  // Every file went to the save folder or Download/, none beside or below them.
  std::vector<std::string> outside;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    const fs::path parent = entry.path().parent_path();
    const bool known = entry.is_directory() ? parent == root_ || parent == run_
                                            : parent == saveDir() || parent == run_ / "Download" || parent == run_ / "Bin";
    if (!known) outside.push_back(entry.path().string());
  }
  EXPECT_TRUE(outside.empty()) << outside.front();
  EXPECT_EQ(std::distance(fs::directory_iterator(saveDir()), fs::directory_iterator()), 6);
}

TEST_F(LiveRun, NoRecordingIsAFailureAndUnsafeAddressesNeverReachFfmpeg) {
  useFakeFfmpeg();
  // ffmpeg runs but cannot open the stream.
  const int refused = startRow("http://127.0.0.1:9/none.flv", "refused");
  ASSERT_TRUE(waitFinished(refused));
  EXPECT_EQ(list().cell(refused, 5), failedText);
  EXPECT_FALSE(fs::exists(saveDir() / "refused.mp4"));
  ASSERT_EQ(fakeRuns().size(), 1u);

  const std::vector<std::string> unsafe = {
      "file:///etc/passwd", "magnet:?xt=urn:btih:0", "http://127.0.0.1:9/a b.flv",
      "http://127.0.0.1:9/a.flv\r\n-f", "-i", "http://127.0.0.1:9/$(touch x);`id`|ls\n.flv", "", "/dev/zero"};
  for (const auto& address : unsafe) {
    const int row = startRow(address, "unsafe");
    ASSERT_TRUE(waitFinished(row)) << address;
    EXPECT_EQ(list().cell(row, 5), failedText) << address;
    EXPECT_EQ(list().cell(row, 9), "") << address;
  }
  EXPECT_EQ(fakeRuns().size(), 1u) << "ffmpeg ran for an unsafe address";
  EXPECT_EQ(frontend_->notices(), 1 + static_cast<int>(unsafe.size()));
}

TEST_F(LiveRun, StopWaitsForFfmpegToCloseItsFileThenMovesIt) {
  useFakeFfmpeg();
  recorder().stopRecording(-1);
  EXPECT_EQ(frontend_->statusText(), "请先选择要操作的任务项");

  const int row = startRow("http://127.0.0.1:9/long.flv", "停止的直播");
  ASSERT_TRUE(waitFor([&] { return list().cell(row, 6) == "00:00:02.00"; }, 10s));
  recorder().stopRecording(row);
  // The stand-in takes a second to close its file after the interrupt; only then is it moved.
  EXPECT_TRUE(recorder().finished(row));
  EXPECT_EQ(list().cell(row, 5), doneText);
  EXPECT_EQ(readFile(saveDir() / "停止的直播.mp4"), "recorded closed");
  EXPECT_FALSE(fs::exists(workFile(row)));
  std::this_thread::sleep_for(400ms);  // the recording thread's passes after the stop
  EXPECT_EQ(frontend_->notices(), 1);
  EXPECT_EQ(list().cell(row, 6), "00:00:02.00");
  EXPECT_EQ(frontend_->statusText(), "请先选择要操作的任务项");
}

TEST_F(LiveRun, StopWithoutAPidStillEndsTheRecordingItStarted) {
  useFakeFfmpeg();
  const int row = startRow("http://127.0.0.1:9/long.flv", "no pid");
  ASSERT_TRUE(waitFor([&] { return !list().cell(row, 6).empty(); }, 10s));
  list().setCell(row, 9, "");  // as if the stop came before the recorder wrote it
  recorder().stopRecording(row);
  EXPECT_EQ(frontend_->statusText(), "PID不正确，无法完成任务");
  EXPECT_EQ(list().cell(row, 5), doneText);
  EXPECT_EQ(readFile(saveDir() / "no pid.mp4"), "recorded closed");
}

TEST_F(LiveRun, RecordingsStillRunningEndCleanlyWithTheRecorder) {
  useFakeFfmpeg();
  const int first = startRow("http://127.0.0.1:9/long.flv", "first");
  const int second = startRow("http://127.0.0.1:9/long.m3u8", "second");
  ASSERT_TRUE(waitFor([&] { return !list().cell(first, 6).empty() && !list().cell(second, 6).empty(); }, 10s));
  recorder_.reset();
  for (const int row : {first, second}) EXPECT_EQ(list().cell(row, 5), doneText);
  EXPECT_EQ(readFile(saveDir() / "first.mp4"), "recorded closed");
  EXPECT_EQ(readFile(saveDir() / "second.mp4"), "recorded closed");
  EXPECT_EQ(frontend_->notices(), 2);
}

TEST_F(LiveRun, CompletionRunsOnceWhenStopMeetsTheNaturalEnd) {
  useFakeFfmpeg();
  // Recordings that end by themselves within a few tens of milliseconds, stopped at random moments
  // around that end.
  std::mt19937 random(20240601);
  std::vector<int> rows;
  for (int i = 0; i < 16; ++i) {
    const int row = startRow("http://127.0.0.1:9/quick" + std::to_string(i) + ".flv", "quick " + std::to_string(i));
    rows.push_back(row);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(random)));
    recorder().stopRecording(row);
  }
  for (const int row : rows) ASSERT_TRUE(waitFinished(row));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(frontend_->notices(), static_cast<int>(rows.size()));
  for (const int row : rows) {
    // Stopped before ffmpeg wrote anything, or recorded and saved: never both, never neither.
    const fs::path saved = saveDir() / (list().cell(row, 4) + ".mp4");
    if (list().cell(row, 5) == doneText)
      EXPECT_EQ(readFile(saved), "recorded") << row;
    else
      EXPECT_TRUE(list().cell(row, 5) == failedText && !fs::exists(saved)) << row << " " << list().cell(row, 5);
    EXPECT_FALSE(fs::exists(workFile(row))) << row;
  }
}

// --- real ffmpeg on local live streams ---

TEST_F(LiveRun, StreamsThatEndAreRecordedWholeTwoAtOnce) {
  useRealFfmpeg();
  const std::string server = startServer();
  const int hls = startRow(server + "/hls/ended-5/index.m3u8", "直播 HLS");
  const int flv = startRow(server + "/flv/ended-5.flv", "直播 FLV");
  ASSERT_TRUE(waitFinished(hls));
  ASSERT_TRUE(waitFinished(flv));
  for (const auto& [row, name] : {std::pair{hls, "直播 HLS.mp4"}, std::pair{flv, "直播 FLV.mp4"}}) {
    EXPECT_EQ(list().cell(row, 5), doneText) << name;
    EXPECT_GT(recordedSeconds(list().cell(row, 6)), 0) << list().cell(row, 6);
    const Probe p = probe(saveDir() / name);
    EXPECT_TRUE(playable(p)) << name;
    EXPECT_NEAR(p.duration, 5.0, 2.0) << name;
  }
  EXPECT_EQ(frontend_->notices(), 2);
}

TEST_F(LiveRun, StopAfterTenSecondsKeepsTenSeconds) {
  useRealFfmpeg();
  const std::string server = startServer();
  const int hls = startRow(server + "/hls/stopped-40/index.m3u8", "stopped hls");
  const int flv = startRow(server + "/flv/stopped-40.flv", "stopped flv");
  std::this_thread::sleep_for(10s);
  recorder().stopRecording(hls);
  recorder().stopRecording(flv);
  for (const auto& [row, name] : {std::pair{hls, "stopped hls.mp4"}, std::pair{flv, "stopped flv.mp4"}}) {
    EXPECT_EQ(list().cell(row, 5), doneText) << name;
    const Probe p = probe(saveDir() / name);
    EXPECT_TRUE(playable(p)) << name;
    EXPECT_NEAR(p.duration, 10.0, 2.0) << name;
  }
}

TEST_F(LiveRun, TenStopsAtRandomMomentsGiveTenPlayableFiles) {
  useRealFfmpeg();
  const std::string server = startServer();
  std::mt19937 random(std::random_device{}());
  struct Recording {
    int row;
    std::chrono::milliseconds after;  // past the first half second of recorded stream
    std::chrono::steady_clock::time_point due{};
    bool stopped = false;
  };
  std::vector<Recording> recordings;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "random" + std::to_string(i);
    const std::string address = i % 2 ? server + "/flv/" + name + "-30.flv" : server + "/hls/" + name + "-30/index.m3u8";
    recordings.push_back({startRow(address, name), std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(random))});
  }
  const auto limit = std::chrono::steady_clock::now() + 40s;
  while (std::any_of(recordings.begin(), recordings.end(), [](const auto& r) { return !r.stopped; }) &&
         std::chrono::steady_clock::now() < limit) {
    for (auto& r : recordings) {
      if (r.stopped) continue;
      const auto now = std::chrono::steady_clock::now();
      if (r.due == std::chrono::steady_clock::time_point{} && recordedSeconds(list().cell(r.row, 6)) >= 0.5) r.due = now + r.after;
      if (r.due != std::chrono::steady_clock::time_point{} && now >= r.due) {
        recorder().stopRecording(r.row);
        r.stopped = true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& r : recordings) {
    ASSERT_TRUE(r.stopped) << list().cell(r.row, 3) << " never showed progress";
    EXPECT_EQ(list().cell(r.row, 5), doneText);
    const Probe p = probe(saveDir() / (list().cell(r.row, 4) + ".mp4"));
    EXPECT_TRUE(playable(p)) << list().cell(r.row, 4) << " stopped " << r.after.count() << " ms in";
  }
}

}  // namespace
