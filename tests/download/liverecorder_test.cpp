// Live recording: the ffmpeg pieces, the natural end, the stop button's path with the real stop
// tool, names and addresses from pages, and real ffmpeg recordings of local HLS and FLV streams.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "download/childprocess.h"
#include "download/liveffmpeg.h"
#include "download/liverecorder.h"
#include "download/processrunner.h"
#include "tests/download/hlsfixture.h"
#include "tests/support/cachedmedia.h"
#include "tests/support/smalldisk.h"
#include "tests/support/wait.h"
#include "tests/util/localserver.h"
#include "util/plainfrontend.h"
#include "util/safename.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string recordingText = "下载中...";
const std::string doneText = "下载完成";
const std::string failedText = "下载失败";
const std::string reconnectingText = "重新连接中...";

// Stands in for ffmpeg where the stream itself does not matter. It keeps its arguments and pid in
// Bin/ffmpeg.PID.args and acts on the path of the address after -i: /none opens nothing and leaves
// no file, /short records a moment and ends, /long records until SIGINT and then takes a while to
// close its file; a local file after -i (the MP4 made of a finished recording) is copied. What it records is a real transport stream (Bin/sample.ts, which /long writes as
// its head and, on the interrupt, its tail).
const char* fakeFfmpeg = R"(#!/bin/sh
eval out=\${$#}
bin=$(dirname "$0")
address=; previous=
for a in "$@"; do [ "$previous" = "-i" ] && address=$a; previous=$a; done
# The MP4 made of a finished recording: its input as it is.
case "$address" in Download/*|/*) cat "$address" > "$out"; exit 0 ;; esac
{ echo "$$"; for a in "$@"; do printf '%s\n' "$a"; done; } > "$0.$$.args"
# The join of parts fails; an address with "outage" loses its stream once, then ends cleanly.
case " $* " in *" concat "*) echo "concat: cannot join"; exit 1 ;; esac
case "$address" in
  */outage*)
    n=$(cat "$bin/outage.count" 2>/dev/null || echo 0); echo $((n + 1)) > "$bin/outage.count"
    echo "frame=1 time=00:00:01.00 bitrate=1kbit/s"; cat "$bin/sample.ts" > "$out"
    [ "$n" -ge 1 ] && exit 0
    echo "http://127.0.0.1: Connection reset by peer"; exit 1 ;;
  */none*) echo "http://127.0.0.1: Connection refused"; exit 1 ;;
  */short*) echo "frame=1 time=00:00:01.50 bitrate=1kbit/s"; cat "$bin/sample.ts" > "$out"; exit 0 ;;
  */quick*) cat "$bin/sample.ts" > "$out"; sleep 0.0$(( $$ % 10 )); exit 0 ;;
esac
trap 'sleep 1; cat "$bin/sample.tail" >> "$out"; exit 255' INT
cat "$bin/sample.head" > "$out"
echo "frame=1 time=00:00:00.50 bitrate=1kbit/s"
sleep 0.3
echo "frame=2 time=00:00:02.00 bitrate=1kbit/s"
while :; do sleep 0.05; done
)";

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
    // Every state a row shows, however briefly, and when it first showed it.
    util::MemoryTaskList::Listener listener;
    listener.noted = [this](const util::MemoryTaskList::Notice& notice) {
      const auto& changed = notice.columns;
      if (notice.change != util::MemoryTaskList::Change::Changed ||
          std::find(changed.begin(), changed.end(), util::column::state) == changed.end())
        return;
      std::lock_guard lock(statesMutex_);
      states_[notice.row].emplace(notice.cells[util::column::state], std::chrono::steady_clock::now());
    };
    list().listen(std::move(listener));
  }

  // When row first showed state; nullopt when it never did.
  std::optional<std::chrono::steady_clock::time_point> firstShown(int row, const std::string& state) {
    std::lock_guard lock(statesMutex_);
    const auto found = states_[row].find(state);
    if (found == states_[row].end()) return std::nullopt;
    return found->second;
  }

  void TearDown() override {
    recorder_.reset();
    frontend_.reset();
    stopServer();
    faultServers_.clear();
    fs::current_path(previous_);
    fs::remove_all(root_);
  }

  void useRealFfmpeg() {
    fs::create_symlink(fs::path(FETCHORA_DIST_DIR) / "Bin" / "ffmpeg", run_ / "Bin" / "ffmpeg");
    fs::create_symlink(fs::path(FETCHORA_DIST_DIR) / "Bin" / "ffprobe", run_ / "Bin" / "ffprobe");
  }
  void useFakeFfmpeg() {
    const fs::path path = run_ / "Bin" / "ffmpeg";
    std::ofstream(path) << fakeFfmpeg;
    fs::permissions(path, fs::perms::owner_all);
    fs::create_symlink(fs::path(FETCHORA_DIST_DIR) / "Bin" / "ffprobe", run_ / "Bin" / "ffprobe");
    const std::string& media = sample();
    // Split at a packet boundary, so that the head alone is a transport stream too.
    const std::size_t half = media.size() / 2 / 188 * 188;
    std::ofstream(run_ / "Bin" / "sample.ts", std::ios::binary) << media;
    std::ofstream(run_ / "Bin" / "sample.head", std::ios::binary) << media.substr(0, half);
    std::ofstream(run_ / "Bin" / "sample.tail", std::ios::binary) << media.substr(half);
  }
  // Two seconds of real video as a transport stream: what the stand-in records.
  static const std::string& sample() {
    static const std::string media = [] {
      const fs::path made = testing_support::cachedMedia({"-nostdin", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                                                          "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-f",
                                                          "mpegts", "OUT/sample.ts"});
      std::ifstream in(made / "sample.ts", std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(in)), {});
    }();
    return media;
  }
  // Bin/rules.ini with the [live] timings given.
  // A live whose address says it is gone counts as ended after endSeconds (short here, so that
  // the lives that end keep their tests short).
  void writeTimings(int stallSeconds, int reconnectSeconds, int endSeconds = 2) {
    std::ofstream(run_ / "Bin" / "rules.ini") << "[live]\nstallSeconds=" << stallSeconds
                                              << "\nreconnectSeconds=" << reconnectSeconds
                                              << "\nendSeconds=" << endSeconds << "\n";
  }

  download::LiveRecorder& recorder() {
    if (!recorder_) recorder_ = std::make_unique<download::LiveRecorder>(*frontend_);
    return *recorder_;
  }
  util::MemoryTaskList& list() { return frontend_->memoryList(util::ListKind::Live); }
  fs::path saveDir() const { return root_ / "Saved"; }

  // The row the page analysis would add, with a task ID of its own.
  int addRow(const std::string& address, const std::string& title, const std::string& task = {}) {
    return list().add(util::liveTask("https://mobile.yangkeduo.com/live.html?id=1", address, title,
                                     task.empty() ? "1700000000000-" + std::to_string(100000 + list().rowCount()) : task));
  }
  std::string idOf(int row) { return list().cell(row, util::column::taskId); }
  int startRow(const std::string& address, const std::string& title, const std::string& task = {}) {
    const int row = addRow(address, title, task);
    recorder().startRecording(idOf(row));
    return row;
  }
  bool waitFinished(int row, std::chrono::milliseconds limit = 30s) {
    return test_support::waitUntil([&] { return recorder().finished(idOf(row)); }, limit);
  }
  fs::path workFile(int row) { return run_ / "Download" / (list().cell(row, util::column::taskId) + ".mp4"); }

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

  // A live FLV stream that fails as told (tests/download/fixtures/fault_stream.py); its address.
  std::string startFaultStream(const std::vector<std::string>& options) {
    const fs::path work = root_ / ("fault" + std::to_string(faultServers_.size()));
    fs::create_directories(work);
    std::vector<std::string> argv = {"/usr/bin/python3", FETCHORA_SOURCE_DIR "/tests/download/fixtures/fault_stream.py",
                                     (fs::path(FETCHORA_DIST_DIR) / "Bin" / "ffmpeg").string(), work.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    faultServers_.push_back(std::make_unique<testing_support::LocalServer>(argv));
    EXPECT_NE(faultServers_.back()->port(), 0);
    return faultServers_.back()->origin() + "/live/room.flv";
  }

  // Forty seconds of picture and tone as transport stream segments of segmentSeconds (seg0.ts,
  // seg1.ts, ... beside index.m3u8), made once per build. With distinct, noise over the picture
  // makes every video packet unlike any other, so that a recording tells which segments it holds.
  static fs::path hlsSegments(int segmentSeconds = 1, bool distinct = false) {
    const std::string picture = "testsrc=size=160x120:rate=25:duration=40";
    const fs::path segments = testing_support::cachedMedia(
        {"-f", "lavfi", "-i", distinct ? picture + ",noise=alls=40:allf=t+u" : picture, "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=44100:duration=40", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
         "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "hls", "-hls_time", std::to_string(segmentSeconds),
         "-hls_playlist_type", "vod", "-hls_segment_filename", "OUT/seg%d.ts", "OUT/index.m3u8"});
    EXPECT_FALSE(segments.empty());
    return segments;
  }

  // A live HLS stream that fails as told (tests/download/fixtures/live_hls_fault.py) over the
  // segments of hlsSegments (one second each unless told); its playlist's address.
  std::string startLiveHls(const std::vector<std::string>& options, int segmentSeconds = 1, bool distinct = false) {
    const fs::path segments = hlsSegments(segmentSeconds, distinct);
    std::vector<std::string> argv = {"/usr/bin/python3", "-u",
                                     FETCHORA_SOURCE_DIR "/tests/download/fixtures/live_hls_fault.py",
                                     segments.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    faultServers_.push_back(std::make_unique<testing_support::LocalServer>(argv));
    EXPECT_NE(faultServers_.back()->port(), 0);
    return faultServers_.back()->origin() + "/live/index.m3u8";
  }

  // Waits for the recording of row to finish, noting whether column 5 read "重新连接中..." meanwhile.
  bool waitFinishedSeeing(int row, bool& reconnecting, std::chrono::milliseconds limit) {
    return test_support::waitUntil(
        [&] {
          reconnecting = reconnecting || list().cell(row, util::column::state) == reconnectingText;
          return recorder().finished(idOf(row));
        },
        limit);
  }

  std::vector<std::unique_ptr<testing_support::LocalServer>> faultServers_;
  fs::path root_;
  fs::path run_;
  fs::path previous_;
  std::unique_ptr<util::PlainFrontend> frontend_;
  std::unique_ptr<download::LiveRecorder> recorder_;
  std::unique_ptr<download::ChildProcess> server_;
  std::thread drain_;
  std::mutex statesMutex_;
  std::map<int, std::map<std::string, std::chrono::steady_clock::time_point>> states_;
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

// "codec_name,profile" of each stream, in order.
std::vector<std::string> codecs(const fs::path& file) {
  std::string out;
  download::runCommand({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name,profile", "-of",
                        "csv=p=0", file.string()},
                       [&](std::string_view piece) { out += piece; });
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = std::min(out.find('\n', start), out.size());
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The MD5 of each decoded picture of file, in order. The recorder copies the streams (an HLS
// recording's MP4 holds the segments' packets in MP4's framing), so a recording's pictures are
// those of the segments it got, one for one.
std::vector<std::string> videoPackets(const fs::path& file) {
  std::string out;
  download::runCommand({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v", "-f",
                        "framemd5", "-"},
                       [&](std::string_view piece) { out += piece; });
  std::vector<std::string> hashes;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = std::min(out.find('\n', start), out.size());
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // stream, dts, pts, duration, size, hash[, side data]
    std::size_t at = 0;
    for (int field = 0; field < 5 && at != std::string::npos; ++field) at = line.find(',', at + 1);
    if (at == std::string::npos) continue;
    const std::size_t from = line.find_first_not_of(' ', at + 1);
    hashes.push_back(line.substr(from, line.find(',', from) - from));
  }
  return hashes;
}

// Which served segments a recording holds, in the order it holds them: "3-9" for segments 3 to 9
// each once and whole, "3-9,8-15" when it plays 8 and 9 twice, "3-6,8-15" when 7 is missing; a
// packet that is no segment's reads "?", a segment cut short "N(part)".
std::string heldSegments(const fs::path& recording, const fs::path& segments) {
  std::map<std::string, int> segmentOf;
  std::map<int, int> packetsOf;
  for (int n = 0; fs::exists(segments / ("seg" + std::to_string(n) + ".ts")); ++n)
    for (const std::string& hash : videoPackets(segments / ("seg" + std::to_string(n) + ".ts"))) {
      segmentOf.emplace(hash, n);
      ++packetsOf[n];
    }
  // Runs of packets of one segment.
  std::vector<std::pair<int, int>> runs;  // segment (-1 for none), packets
  for (const std::string& hash : videoPackets(recording)) {
    const auto found = segmentOf.find(hash);
    const int n = found == segmentOf.end() ? -1 : found->second;
    if (runs.empty() || runs.back().first != n) runs.emplace_back(n, 0);
    ++runs.back().second;
  }
  std::string text;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto [n, packets] = runs[i];
    const std::string name = n < 0 ? "?" : std::to_string(n) + (packets == packetsOf[n] ? "" : "(part)");
    const bool follows = i > 0 && n >= 0 && runs[i - 1].first == n - 1 && runs[i - 1].second == packetsOf[n - 1] &&
                         packets == packetsOf[n];
    const bool followed = i + 1 < runs.size() && n >= 0 && runs[i + 1].first == n + 1 && packets == packetsOf[n] &&
                          runs[i + 1].second == packetsOf[n + 1];
    if (!follows) {
      text += (text.empty() ? "" : ",") + name;
    } else if (!followed) {
      text += "-" + name;
    }
  }
  return text;
}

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
    int stallSeconds;                    // 0: no rules file
    std::vector<std::string> arguments;  // after argv[0]; ADDRESS, TASK and READ stand for their values
  };
  const std::vector<std::string> fragments = {"-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4"};
  // An FLV live is read by the recorder, which writes it to ffmpeg's standard input: copied where
  // MP4 holds its codecs, else encoded.
  for (const bool copy : {true, false}) {
    std::vector<std::string> flv = {"Bin/ffmpeg", "-f", "flv"};
    if (copy) flv.insert(flv.end(), {"-fpsprobesize", "0"});
    flv.insert(flv.end(), {"-i", "pipe:0"});
    if (copy) flv.insert(flv.end(), {"-c", "copy"});
    flv.insert(flv.end(), {"-flush_packets", "1"});
    flv.insert(flv.end(), fragments.begin(), fragments.end());
    flv.insert(flv.end(), {"-y", "OUT"});
    EXPECT_EQ(download::liveFfmpegArguments(copy ? download::LiveForm::FragmentCopy : download::LiveForm::FragmentEncode,
                                            "pipe:0", "OUT", 0),
              flv);
  }
  const std::vector<std::string> hls = {"-rw_timeout", "READ", "-http_persistent", "0", "-i", "ADDRESS", "-c", "copy",
                                        "-flush_packets", "1", "-f", "mpegts", "-y", "Download/TASK.mp4"};
  const std::vector<Case> cases = {
      {"https://127.0.0.1:9/hls/short.m3u8?token=a&b=c;d", 0, hls},
      {"http://127.0.0.1:9/hls/short.m3u8?rules", 4, hls},
  };
  for (const auto& c : cases) {
    if (c.stallSeconds > 0) writeTimings(c.stallSeconds, 60);
    const int row = startRow(c.address, "title " + std::to_string(list().rowCount()));
    ASSERT_TRUE(waitFinished(row));
    const auto runs = fakeRuns();
    const auto run = std::find_if(runs.begin(), runs.end(), [&](const auto& lines) {
      return std::find(lines.begin(), lines.end(), c.address) != lines.end();
    });
    ASSERT_NE(run, runs.end()) << c.address;
    EXPECT_EQ((*run)[0], list().cell(row, util::column::pid)) << "column 9 holds ffmpeg's own pid";
    std::vector<std::string> expected = c.arguments;
    for (auto& piece : expected) {
      if (piece == "ADDRESS") piece = c.address;
      if (piece == "READ") piece = std::to_string((c.stallSeconds > 0 ? c.stallSeconds : 10) * 1000000);
      if (piece == "Download/TASK.mp4") piece = "Download/" + list().cell(row, util::column::taskId) + ".mp4";
    }
    EXPECT_EQ(std::vector<std::string>(run->begin() + 1, run->end()), expected) << c.address;
  }
}

TEST_F(LiveRun, NaturalEndMovesTheRecordingToTheSaveFolderOnce) {
  useFakeFfmpeg();
  const int row = startRow("http://127.0.0.1:9/short.m3u8", "主播的直播");
  ASSERT_TRUE(waitFinished(row));
  EXPECT_EQ(list().cell(row, util::column::state), doneText);
  EXPECT_EQ(list().cell(row, util::column::progress), "00:00:01.50");
  EXPECT_EQ(readFile(saveDir() / "主播的直播.mp4"), sample());
  EXPECT_FALSE(fs::exists(workFile(row)));
  EXPECT_EQ(frontend_->notices(), 1);
  // Stop pressed on the finished row does nothing at all.
  recorder().stopRecording(idOf(row));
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
      // A name that would begin with a dot (a hidden file) is the task's own: "直播" and its ID.
      {"../../escape", "直播*"},
      {"a/b\r\nc\x01", util::safeFileName("a/b\r\nc\x01", util::fileStemBytes) + ".mp4"},
      {"..", "直播*"},
      {"...", "直播*"},
      {std::string(100, 'x') + std::string(100, '\xe5') /* broken UTF-8 */ + std::string(300, 'y'),
       util::safeFileName(std::string(100, 'x') + std::string(100, '\xe5') + std::string(300, 'y'),
                          util::fileStemBytes) +
           ".mp4"},
  };
  for (const auto& c : cases) {
    const int row = startRow("http://127.0.0.1:9/short.m3u8", c.title, c.title == "1700000000000-777777" ? c.title : "");
    ASSERT_TRUE(waitFinished(row));
    EXPECT_EQ(list().cell(row, util::column::state), doneText);
    if (c.saved.empty()) {
      EXPECT_EQ(readFile(workFile(row)), sample());
    } else {
      const std::string saved = c.saved == "直播*" ? "直播" + idOf(row) + ".mp4" : c.saved;
      EXPECT_EQ(readFile(saveDir() / saved), sample()) << saved;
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
  EXPECT_EQ(std::distance(fs::directory_iterator(saveDir()), fs::directory_iterator()), 7);
}

TEST_F(LiveRun, NoRecordingIsAFailureAndUnsafeAddressesNeverReachFfmpeg) {
  useFakeFfmpeg();
  // ffmpeg runs but cannot open the stream.
  const int refused = startRow("http://127.0.0.1:9/none.m3u8", "refused");
  ASSERT_TRUE(waitFinished(refused));
  EXPECT_EQ(list().cell(refused, util::column::state), failedText);
  EXPECT_FALSE(fs::exists(saveDir() / "refused.mp4"));
  ASSERT_EQ(fakeRuns().size(), 1u);

  const std::vector<std::string> unsafe = {
      "file:///etc/passwd", "magnet:?xt=urn:btih:0", "http://127.0.0.1:9/a b.flv",
      "http://127.0.0.1:9/a.flv\r\n-f", "-i", "http://127.0.0.1:9/$(touch x);`id`|ls\n.flv", "", "/dev/zero"};
  for (const auto& address : unsafe) {
    const int row = startRow(address, "unsafe");
    ASSERT_TRUE(waitFinished(row)) << address;
    EXPECT_EQ(list().cell(row, util::column::state), failedText) << address;
    EXPECT_EQ(list().cell(row, util::column::pid), "") << address;
  }
  EXPECT_EQ(fakeRuns().size(), 1u) << "ffmpeg ran for an unsafe address";
  EXPECT_EQ(frontend_->notices(), 1 + static_cast<int>(unsafe.size()));
}

TEST_F(LiveRun, StopWaitsForFfmpegToCloseItsFileThenMovesIt) {
  useFakeFfmpeg();
  recorder().stopRecording("");
  EXPECT_EQ(frontend_->statusText(), "请先选择要操作的任务项");

  const int row = startRow("http://127.0.0.1:9/long.m3u8", "停止的直播");
  ASSERT_TRUE(test_support::waitUntil([&] { return list().cell(row, util::column::progress) == "00:00:02.00"; }, 10s));
  recorder().stopRecording(idOf(row));
  // The stand-in takes a second to close its file after the interrupt; only then is it moved.
  EXPECT_TRUE(recorder().finished(idOf(row)));
  EXPECT_EQ(list().cell(row, util::column::state), doneText);
  EXPECT_EQ(readFile(saveDir() / "停止的直播.mp4"), sample()) << "moved before the stand-in closed it";
  EXPECT_FALSE(fs::exists(workFile(row)));
  // The recording thread's passes after the stop are all over once the recorder has joined it.
  recorder_.reset();
  EXPECT_EQ(frontend_->notices(), 1);
  EXPECT_EQ(list().cell(row, util::column::progress), "00:00:02.00");
  EXPECT_EQ(frontend_->statusText(), "请先选择要操作的任务项");
}

TEST_F(LiveRun, StopWithoutAPidStillEndsTheRecordingItStarted) {
  useFakeFfmpeg();
  const int row = startRow("http://127.0.0.1:9/long.m3u8", "no pid");
  ASSERT_TRUE(test_support::waitUntil([&] { return !list().cell(row, util::column::progress).empty(); }, 10s));
  util::TaskRow::at(list(), row).setProcessId(0);  // as if the stop came before the recorder wrote it
  recorder().stopRecording(idOf(row));
  EXPECT_EQ(frontend_->statusText(), "PID不正确，无法完成任务");
  EXPECT_EQ(list().cell(row, util::column::state), doneText);
  EXPECT_EQ(readFile(saveDir() / "no pid.mp4"), sample());
}

TEST_F(LiveRun, RecordingsStillRunningEndCleanlyWithTheRecorder) {
  useFakeFfmpeg();
  const int first = startRow("http://127.0.0.1:9/long.m3u8?first", "first");
  const int second = startRow("http://127.0.0.1:9/long.m3u8", "second");
  ASSERT_TRUE(test_support::waitUntil([&] { return !list().cell(first, util::column::progress).empty() && !list().cell(second, util::column::progress).empty(); }, 10s));
  recorder_.reset();
  for (const int row : {first, second}) EXPECT_EQ(list().cell(row, util::column::state), doneText);
  EXPECT_EQ(readFile(saveDir() / "first.mp4"), sample());
  EXPECT_EQ(readFile(saveDir() / "second.mp4"), sample());
  EXPECT_EQ(frontend_->notices(), 2);
}

TEST_F(LiveRun, CompletionRunsOnceWhenStopMeetsTheNaturalEnd) {
  useFakeFfmpeg();
  // Recordings that end by themselves within a few tens of milliseconds, stopped at random moments
  // around that end.
  std::mt19937 random(20240601);
  std::vector<int> rows;
  for (int i = 0; i < 16; ++i) {
    const int row = startRow("http://127.0.0.1:9/quick" + std::to_string(i) + ".m3u8", "quick " + std::to_string(i));
    rows.push_back(row);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(random)));
    recorder().stopRecording(idOf(row));
  }
  for (const int row : rows) ASSERT_TRUE(waitFinished(row));
  // Whatever the recording threads would still do is done once the recorder has joined them.
  recorder_.reset();
  EXPECT_EQ(frontend_->notices(), static_cast<int>(rows.size()));
  // Each end is told once, with the state its row ended in.
  const auto ended = frontend_->endedTasks();
  ASSERT_EQ(ended.size(), rows.size());
  std::set<std::string> endedIds;
  for (const auto& end : ended) {
    EXPECT_EQ(end.list, util::ListKind::Live);
    const int row = list().rowOf(end.taskId);
    EXPECT_EQ(util::taskState(list(), row), end.state) << end.taskId;
    endedIds.insert(end.taskId);
  }
  EXPECT_EQ(endedIds.size(), rows.size());
  for (const int row : rows) {
    // Stopped before ffmpeg wrote anything, or recorded and saved: never both, never neither.
    const fs::path saved = saveDir() / (list().cell(row, util::column::name) + ".mp4");
    if (list().cell(row, util::column::state) == doneText) {
      // Saved once: the whole recording, or as much as the stand-in had written when the stop's
      // interrupt ended it in the middle of its copy.
      const std::string got = readFile(saved);
      EXPECT_FALSE(got.empty()) << row;
      EXPECT_EQ(got, sample().substr(0, got.size())) << row;
    } else
      EXPECT_TRUE(list().cell(row, util::column::state) == failedText && !fs::exists(saved)) << row << " " << list().cell(row, util::column::state);
    EXPECT_FALSE(fs::exists(workFile(row))) << row;
  }
}

TEST_F(LiveRun, PartsThatCannotBeJoinedAreSavedOneByOneAndTheStatusSaysSo) {
  useFakeFfmpeg();
  writeTimings(1, 10);
  const int row = startRow("http://127.0.0.1:9/outage.m3u8", "分段");
  bool reconnecting = false;
  ASSERT_TRUE(waitFinishedSeeing(row, reconnecting, 30s));
  EXPECT_TRUE(reconnecting);
  EXPECT_EQ(list().cell(row, util::column::state), doneText);
  EXPECT_EQ(list().cell(row, util::column::progress), "00:00:02.00") << "the recorded time counts both parts";
  EXPECT_EQ(readFile(saveDir() / "分段.mp4"), sample());
  EXPECT_EQ(readFile(saveDir() / "分段-2.mp4"), sample());
  const std::string status = frontend_->statusText();
  EXPECT_NE(status.find("2 个文件"), std::string::npos) << status;
  EXPECT_NE(status.find((saveDir() / "分段-2.mp4").string()), std::string::npos) << status;
  EXPECT_TRUE(fs::is_empty(run_ / "Download"));
}

TEST_F(LiveRun, AStopWhileReconnectingEndsAtOnceAndKeepsWhatCame) {
  useFakeFfmpeg();
  writeTimings(1, 30);
  const int row = startRow("http://127.0.0.1:9/outage.m3u8", "等待中停止");
  ASSERT_TRUE(test_support::waitUntil([&] { return list().cell(row, util::column::state) == reconnectingText; }, 20s));
  recorder().stopRecording(idOf(row));
  EXPECT_TRUE(recorder().finished(idOf(row))) << "no ffmpeg runs meanwhile: nothing to wait for";
  EXPECT_EQ(list().cell(row, util::column::state), doneText) << frontend_->statusText();
  EXPECT_EQ(readFile(saveDir() / "等待中停止.mp4"), sample());
  EXPECT_EQ(fakeRuns().size(), 1u) << "no try after the stop";
}

TEST_F(LiveRun, ASaveFolderThatCannotBeWrittenKeepsTheRecordingUnderItsTitleAndSaysWhere) {
  useFakeFfmpeg();
  std::ofstream(root_ / "not a folder") << "a file";
  const fs::path folder = root_ / "not a folder" / "Saved";
  frontend_->settings().setSaveDir(folder.string());
  const int row = startRow("http://127.0.0.1:9/short.m3u8", "留在原地");
  ASSERT_TRUE(waitFinished(row));
  EXPECT_EQ(list().cell(row, util::column::state), doneText);
  const fs::path kept = run_ / "Download" / "留在原地.mp4";
  EXPECT_EQ(readFile(kept), sample());
  EXPECT_EQ(frontend_->statusText(), "保存目录无法写入：" + folder.string() + "，文件留在：" + kept.string());
}

// --- real ffmpeg on a stream that fails: stalls, outages, codecs, a full disk ---

TEST_F(LiveRun, AStalledStreamStoppedEndsWithinFifteenSecondsKeepingWhatCame) {
  useRealFfmpeg();
  // The default read timeout (10 s): at the stop ffmpeg is still blocked in its read.
  const std::string stream = startFaultStream({"--duration", "40", "--stall-at", "8"});
  const auto started = std::chrono::steady_clock::now();
  const int row = startRow(stream, "卡住的直播");
  std::this_thread::sleep_until(started + 12s);
  ASSERT_EQ(list().cell(row, util::column::state), recordingText);
  const auto pressed = std::chrono::steady_clock::now();
  recorder().stopRecording(idOf(row));
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 15s);
  EXPECT_TRUE(recorder().finished(idOf(row)));
  EXPECT_EQ(list().cell(row, util::column::state), doneText) << frontend_->statusText();
  const Probe p = probe(saveDir() / "卡住的直播.mp4");
  EXPECT_TRUE(playable(p));
  EXPECT_GE(p.duration, 6.0);
}

TEST_F(LiveRun, AStreamThatStallsForGoodEndsByItselfAfterTheWindow) {
  useRealFfmpeg();
  writeTimings(1, 4);
  const std::string stream = startFaultStream({"--duration", "40", "--stall-at", "3"});
  const int row = startRow(stream, "断流");
  bool reconnecting = false;
  ASSERT_TRUE(waitFinishedSeeing(row, reconnecting, 40s));
  EXPECT_TRUE(reconnecting);
  // Cut short by the stall: a failure, with what came kept in the save folder.
  EXPECT_EQ(list().cell(row, util::column::state), failedText);
  const fs::path saved = saveDir() / "断流.mp4";
  const Probe p = probe(saved);
  EXPECT_TRUE(playable(p));
  EXPECT_GE(p.duration, 2.0);
  const std::string status = frontend_->statusText();
  EXPECT_EQ(status.rfind("直播录制失败：", 0), 0u) << status;
  EXPECT_NE(status.find(saved.string()), std::string::npos) << status;
  EXPECT_TRUE(fs::is_empty(run_ / "Download"));
}

TEST_F(LiveRun, AnOutageBetweenTwoHalvesIsRiddenOutIntoOneFile) {
  useRealFfmpeg();
  writeTimings(2, 30);
  const std::string stream = startFaultStream({"--duration", "16", "--drop-at", "8", "--refuse", "10"});
  const int row = startRow(stream, "掉线的直播");
  bool reconnecting = false;
  ASSERT_TRUE(waitFinishedSeeing(row, reconnecting, 60s));
  EXPECT_TRUE(reconnecting);
  EXPECT_EQ(list().cell(row, util::column::state), doneText) << frontend_->statusText();
  const Probe p = probe(saveDir() / "掉线的直播.mp4");
  EXPECT_TRUE(playable(p));
  EXPECT_GE(p.duration, 14.0);
  EXPECT_FALSE(fs::exists(saveDir() / "掉线的直播-2.mp4"));
  EXPECT_GE(recordedSeconds(list().cell(row, util::column::progress)), 14.0) << list().cell(row, util::column::progress);
  EXPECT_TRUE(fs::is_empty(run_ / "Download"));
}

TEST_F(LiveRun, CodecsThatMp4HoldsAreCopiedOthersEncoded) {
  useRealFfmpeg();
  writeTimings(2, 10);
  const std::string h264 = startFaultStream({"--duration", "3"});
  const std::string flv1 = startFaultStream({"--duration", "3", "--codec", "flv1"});
  const int copied = startRow(h264, "copied");
  const int encoded = startRow(flv1, "encoded");
  ASSERT_TRUE(waitFinished(copied));
  ASSERT_TRUE(waitFinished(encoded));
  EXPECT_EQ(list().cell(copied, util::column::state), doneText);
  EXPECT_EQ(list().cell(encoded, util::column::state), doneText);
  // The stream's own H.264 (as the fixture's encoder made it) and AAC, against ffmpeg's own choice.
  EXPECT_EQ(codecs(saveDir() / "copied.mp4"), (std::vector<std::string>{"h264,Constrained Baseline", "aac,LC"}));
  EXPECT_EQ(codecs(saveDir() / "encoded.mp4"), (std::vector<std::string>{"h264,High"}));
  for (const char* name : {"copied.mp4", "encoded.mp4"}) EXPECT_TRUE(playable(probe(saveDir() / name))) << name;
}

TEST_F(LiveRun, AStopInTheFirstMomentIsNoRecording) {
  useRealFfmpeg();
  const std::string stream = startFaultStream({"--duration", "20"});
  for (const auto after : {0ms, 300ms}) {
    const int row = startRow(stream, "太早 " + std::to_string(after.count()));
    std::this_thread::sleep_for(after);
    recorder().stopRecording(idOf(row));
    EXPECT_TRUE(recorder().finished(idOf(row)));
    EXPECT_EQ(list().cell(row, util::column::state), failedText) << after.count();
    EXPECT_EQ(frontend_->statusText().rfind("直播录制失败：", 0), 0u) << frontend_->statusText();
  }
}

// The FLV form, read by the recorder itself: ends of a connection that are no end of the live,
// garbage, a stream whose parameters change, an origin that serves one connection.

// The container ffprobe reads a file as ("mov,mp4,m4a,3gp,3g2,mj2" for MP4).
std::string container(const fs::path& file) {
  std::string out;
  download::runCommand({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
                        "default=noprint_wrappers=1:nokey=1", file.string()},
                       [&](std::string_view piece) { out += piece; });
  return out.substr(0, out.find_first_of("\r\n"));
}

// The picture size of a file's video ("640x360").
std::string pictureSize(const fs::path& file) {
  std::string out;
  download::runCommand({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=width,height", "-of", "csv=s=x:p=0", file.string()},
                       [&](std::string_view piece) { out += piece; });
  return out.substr(0, out.find_first_of("\r\n"));
}

// The mean saturation of the picture at seconds into file: the test pattern's colours are well
// above 20, a grey picture of broken frames near 0; -1 when no picture is there.
double saturationAt(const fs::path& file, double seconds) {
  std::string out;
  download::runCommand({"/usr/bin/ffmpeg", "-nostdin", "-v", "info", "-ss", std::to_string(seconds), "-i", file.string(),
                        "-frames:v", "1", "-vf", "signalstats,metadata=mode=print", "-f", "null", "-"},
                       [&](std::string_view piece) { out += piece; });
  const auto at = out.find("lavfi.signalstats.SATAVG=");
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 25);
}

// How many connections a fault stream took ("get N" lines).
int connections(testing_support::LocalServer& server) {
  int count = 0;
  for (std::size_t at = 0; (at = server.said().find("get ", at)) != std::string::npos; ++at) ++count;
  return count;
}

TEST_F(LiveRun, AnFlvConnectionClosedCleanlyIsAnOutageAndALiveThatIsGoneEnds) {
  useRealFfmpeg();
  writeTimings(2, 10, 2);
  struct Case {
    std::string title;
    std::vector<std::string> options;
    bool goesOn;  // the live goes on after the close
    int row = -1;
    std::chrono::steady_clock::time_point started{};
  };
  std::vector<Case> cases = {
      {"断开后继续", {"--duration", "14", "--close-at", "5"}, true},
      {"真的结束了", {"--duration", "30", "--close-at", "5", "--gone-at", "5"}, false},
  };
  for (Case& c : cases) {
    const std::string stream = startFaultStream(c.options);
    c.started = std::chrono::steady_clock::now();
    c.row = startRow(stream, c.title);
  }
  for (const Case& c : cases) ASSERT_TRUE(waitFinished(c.row, 40s)) << c.title;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(list().cell(c.row, util::column::state), doneText) << c.title << ": " << frontend_->statusText();
    EXPECT_TRUE(firstShown(c.row, reconnectingText)) << c.title << " never showed " << reconnectingText;
    const fs::path saved = saveDir() / (c.title + ".mp4");
    const Probe p = probe(saved);
    EXPECT_TRUE(playable(p)) << c.title;
    EXPECT_FALSE(fs::exists(saveDir() / (c.title + "-2.mp4"))) << c.title;
    const auto ended = *firstShown(c.row, doneText) - c.started;
    if (c.goesOn) {
      // One recording of the live, less the moment between the two connections.
      EXPECT_GE(p.duration, 12.5) << c.title;
      EXPECT_GE(connections(*faultServers_[i]), 2) << c.title;
    } else {
      // Gone: the end seconds after the close, and a try's pause at most.
      EXPECT_NEAR(p.duration, 5.0, 1.0) << c.title;
      EXPECT_LT(ended, 5s + 2s + 3s + 1s) << c.title;
    }
  }
  EXPECT_TRUE(frontend_->statusTexts().empty()) << frontend_->statusText();
  EXPECT_TRUE(fs::is_empty(run_ / "Download"));
}

TEST_F(LiveRun, AnFlvOriginThatServesOneConnectionIsRecordedOnIt) {
  useRealFfmpeg();
  writeTimings(2, 10, 2);
  const std::string stream = startFaultStream({"--duration", "6", "--once"});
  const int row = startRow(stream, "只给一次");
  ASSERT_TRUE(test_support::waitUntil([&] { return recordedSeconds(list().cell(row, util::column::progress)) > 0; }, 20s));
  // Column 9 is the ffmpeg that writes the file.
  const std::string pid = list().cell(row, util::column::pid);
  EXPECT_NE(readFile("/proc/" + pid + "/cmdline").find("ffmpeg"), std::string::npos) << pid;
  // The row knows the size written so far, as ffmpeg reports it.
  EXPECT_TRUE(test_support::waitUntil([&] { return util::TaskRow::at(list(), row).figures().bytes > 0; }, 10s));
  ASSERT_TRUE(waitFinished(row, 30s));
  EXPECT_EQ(list().cell(row, util::column::state), doneText) << frontend_->statusText();
  const Probe p = probe(saveDir() / "只给一次.mp4");
  EXPECT_TRUE(playable(p));
  EXPECT_GE(p.duration, 5.0);
  EXPECT_EQ(codecs(saveDir() / "只给一次.mp4"), (std::vector<std::string>{"h264,Constrained Baseline", "aac,LC"}));
  // The first connection recorded; the tries after the live's end were answered 404.
  EXPECT_NE(faultServers_.front()->said().find("get 1\n"), std::string::npos);
}

TEST_F(LiveRun, GarbageInAnFlvStreamIsAnOutageAndTheRecordingGoesOn) {
  useRealFfmpeg();
  writeTimings(2, 10, 2);
  const std::string stream = startFaultStream({"--duration", "16", "--garbage-at", "6"});
  const auto started = std::chrono::steady_clock::now();
  const int row = startRow(stream, "乱码");
  ASSERT_TRUE(waitFinished(row, 40s));
  const auto reconnecting = firstShown(row, reconnectingText);
  ASSERT_TRUE(reconnecting) << "never showed " << reconnectingText;
  EXPECT_LT(*reconnecting - started, 6s + 2s + 3s);
  EXPECT_EQ(list().cell(row, util::column::state), doneText) << frontend_->statusText();
  const Probe p = probe(saveDir() / "乱码.mp4");
  EXPECT_TRUE(playable(p));
  // Recorded on after the garbage: the live's length, less what the garbage cost.
  EXPECT_GE(p.duration, 13.0);
  EXPECT_FALSE(fs::exists(saveDir() / "乱码-2.mp4"));
}

// Bytes that come but do not move the stream's time on are a stall as much as no bytes at all.
TEST_F(LiveRun, AnFlvStreamWhoseTimeStandsStillIsAStallAndTheRecordingGoesOn) {
  useRealFfmpeg();
  writeTimings(2, 10, 2);
  const std::string stream = startFaultStream({"--duration", "16", "--frozen-at", "5", "--frozen-for", "4"});
  const auto started = std::chrono::steady_clock::now();
  const int row = startRow(stream, "时间不走");
  ASSERT_TRUE(waitFinished(row, 40s));
  const auto reconnecting = firstShown(row, reconnectingText);
  ASSERT_TRUE(reconnecting) << "never showed " << reconnectingText;
  EXPECT_LT(*reconnecting - started, 5s + 2s + 3s);
  EXPECT_EQ(list().cell(row, util::column::state), doneText) << frontend_->statusText();
  const Probe p = probe(saveDir() / "时间不走.mp4");
  EXPECT_TRUE(playable(p));
  // The live's length less the seconds whose time stood still and the stall limit.
  EXPECT_GE(p.duration, 16.0 - 4 - 2 - 1);
  EXPECT_GE(connections(*faultServers_.front()), 2);
}

// A server whose encoder restarts begins the stream's time at 0 again on the same connection: the
// part before ends there and the next begins, joined into one file that plays.
TEST_F(LiveRun, AnFlvStreamWhoseTimeStartsAgainIsRecordedOnInOneFile) {
  useRealFfmpeg();
  writeTimings(2, 10, 2);
  const std::string stream = startFaultStream({"--duration", "14", "--restart-at", "6"});
  const int row = startRow(stream, "重新计时");
  ASSERT_TRUE(waitFinished(row, 40s));
  EXPECT_EQ(list().cell(row, util::column::state), doneText) << frontend_->statusText();
  const Probe p = probe(saveDir() / "重新计时.mp4");
  EXPECT_TRUE(playable(p));
  EXPECT_GE(p.duration, 13.0);
  EXPECT_FALSE(fs::exists(saveDir() / "重新计时-2.mp4"));
  EXPECT_TRUE(frontend_->statusTexts().empty()) << frontend_->statusText();
}

TEST_F(LiveRun, AnFlvStreamWhoseParametersChangeIsRecordedIntoPartsThatPlay) {
  useRealFfmpeg();
  writeTimings(2, 10, 2);
  // 320x240 H.264 with AAC; at 8 s 640x360 H.264 with AAC, or Sorenson video without sound.
  const std::string resized = startFaultStream({"--duration", "20", "--switch-at", "8", "--switch-size", "640x360"});
  const std::string recoded = startFaultStream({"--duration", "16", "--switch-at", "8", "--switch-codec", "flv1"});
  const int bigger = startRow(resized, "换分辨率");
  const int other = startRow(recoded, "换编码");
  ASSERT_TRUE(waitFinished(bigger, 45s));
  ASSERT_TRUE(waitFinished(other, 45s));

  // The same streams: one file, encoded anew at the larger size, that decodes without an error
  // and shows the pattern (not grey) after the change.
  EXPECT_EQ(list().cell(bigger, util::column::state), doneText) << frontend_->statusText();
  const fs::path joined = saveDir() / "换分辨率.mp4";
  const Probe p = probe(joined);
  EXPECT_TRUE(playable(p)) << "does not decode cleanly";
  EXPECT_NEAR(p.duration, 20.0, 1.5);
  EXPECT_EQ(pictureSize(joined), "640x360");
  EXPECT_GT(saturationAt(joined, 15), 20.0);
  EXPECT_GT(saturationAt(joined, 4), 20.0);
  EXPECT_FALSE(fs::exists(saveDir() / "换分辨率-2.mp4"));

  // Other streams after the change: the rest is the next part, saved beside it and said.
  EXPECT_EQ(list().cell(other, util::column::state), doneText) << frontend_->statusText();
  const fs::path first = saveDir() / "换编码.mp4";
  const fs::path second = saveDir() / "换编码-2.mp4";
  EXPECT_EQ(codecs(first), (std::vector<std::string>{"h264,Constrained Baseline", "aac,LC"}));
  EXPECT_EQ(codecs(second), (std::vector<std::string>{"h264,High"}));
  const Probe p1 = probe(first);
  const Probe p2 = probe(second);
  EXPECT_TRUE(playable(p1));
  EXPECT_TRUE(playable(p2));
  EXPECT_NEAR(p1.duration, 8.0, 1.0);
  EXPECT_NEAR(p2.duration, 8.0, 1.5);
  const std::vector<std::string> statuses = frontend_->statusTexts();
  const auto said = std::find_if(statuses.begin(), statuses.end(), [&](const std::string& text) {
    return text.find("2 个文件") != std::string::npos && text.find(second.string()) != std::string::npos;
  });
  EXPECT_NE(said, statuses.end()) << frontend_->statusText();
  EXPECT_TRUE(fs::is_empty(run_ / "Download"));
}

// The HLS form: a sliding-window playlist of one-second segments, three of them there at once.

TEST_F(LiveRun, AnHlsStreamThatStallsOrGoesAwayForGoodEndsAfterTheWindowKeepingWhatCame) {
  useRealFfmpeg();
  writeTimings(2, 4);
  struct Case {
    std::string title;
    std::vector<std::string> options;
    int row = -1;
    bool reconnecting = false;
    std::string progress;
    std::chrono::steady_clock::time_point changed{};  // when column 6 last changed
  };
  std::vector<Case> cases = {
      {"停更的直播", {"--stall-at", "4"}},                         // the playlist stops updating
      {"服务器没了", {"--down-at", "4", "--down-for", "120"}},  // the server goes away
  };
  for (Case& c : cases) c.row = startRow(startLiveHls(c.options), c.title);
  ASSERT_TRUE(test_support::waitUntil(
      [&] {
        bool all = true;
        for (Case& c : cases) {
          c.reconnecting = c.reconnecting || list().cell(c.row, util::column::state) == reconnectingText;
          if (list().cell(c.row, util::column::progress) != c.progress) {
            c.progress = list().cell(c.row, util::column::progress);
            c.changed = std::chrono::steady_clock::now();
          }
          all = all && recorder().finished(idOf(c.row));
        }
        return all;
      },
      60s))
      << "still recording a stream that is gone";
  const auto ended = std::chrono::steady_clock::now();
  const std::vector<std::string> statuses = frontend_->statusTexts();
  for (const Case& c : cases) {
    // The stall limit and the window from the last data that came, with room for ffprobe and the move.
    EXPECT_LT(ended - c.changed, 2s + 4s + 10s) << c.title;
    EXPECT_TRUE(c.reconnecting) << c.title;
    EXPECT_EQ(list().cell(c.row, util::column::state), failedText) << c.title;
    const fs::path saved = saveDir() / (c.title + ".mp4");
    const Probe p = probe(saved);
    EXPECT_TRUE(playable(p)) << c.title;
    EXPECT_GE(p.duration, 5.0) << c.title;
    // A failure that says so, and where what came is.
    const auto status = std::find_if(statuses.begin(), statuses.end(), [&](const std::string& text) {
      return text.find(saved.string()) != std::string::npos;
    });
    ASSERT_TRUE(status != statuses.end()) << c.title << ": no status names " << saved.string();
    EXPECT_EQ(status->rfind("直播录制失败：", 0), 0u) << *status;
  }
  EXPECT_TRUE(fs::is_empty(run_ / "Download"));
}

TEST_F(LiveRun, AnHlsServerThatGoesAwayAndComesBackIsJoinedIntoOneFile) {
  useRealFfmpeg();
  writeTimings(2, 20);
  // Away from the fifth second for five, the live going on meanwhile; it ends at the sixteenth.
  const std::string stream = startLiveHls({"--down-at", "5", "--down-for", "5", "--end-at", "16"});
  const int row = startRow(stream, "断线的直播");
  double before = 0;  // the recorded time when the outage was seen
  ASSERT_TRUE(test_support::waitUntil(
      [&] {
        if (before == 0 && list().cell(row, util::column::state) == reconnectingText)
          before = recordedSeconds(list().cell(row, util::column::progress));
        return recorder().finished(idOf(row));
      },
      60s));
  EXPECT_GT(before, 0) << "never showed " << reconnectingText;
  EXPECT_EQ(list().cell(row, util::column::state), doneText) << frontend_->statusText();
  const double total = recordedSeconds(list().cell(row, util::column::progress));
  const Probe p = probe(saveDir() / "断线的直播.mp4");
  EXPECT_TRUE(playable(p));
  EXPECT_GT(p.duration, std::max(before, total - before) + 1.0) << before << " then " << total - before;
  EXPECT_NEAR(p.duration, total, 1.5);
  EXPECT_FALSE(fs::exists(saveDir() / "断线的直播-2.mp4"));
  EXPECT_TRUE(fs::is_empty(run_ / "Download"));
}

TEST_F(LiveRun, AfterAShortOutageTheJoinedFileHoldsEverySegmentOnce) {
  useRealFfmpeg();
  writeTimings(4, 20);
  // The server goes away for a few seconds and ffmpeg ends; the recorder tries again after its
  // pause, while the playlist still lists the segment after the last one the first part got. A new
  // ffmpeg by itself begins three segments before the live edge, whatever came before: on
  // one-second segments after a gap, on four-second segments with seconds already recorded.
  struct Case {
    std::string title;
    int segmentSeconds;
    std::vector<std::string> options;
    int last;  // the last segment of the live: the window at the start, then one per segment's time
    int row = -1;
    bool reconnecting = false;
  };
  std::vector<Case> cases = {
      {"一秒一段", 1, {"--window", "10", "--down-at", "6", "--down-for", "2", "--end-at", "18"}, 27},
      {"四秒一段", 4, {"--window", "4", "--down-at", "8", "--down-for", "3", "--end-at", "20"}, 8},
  };
  for (Case& c : cases) c.row = startRow(startLiveHls(c.options, c.segmentSeconds, true), c.title);
  ASSERT_TRUE(test_support::waitUntil(
      [&] {
        bool all = true;
        for (Case& c : cases) {
          c.reconnecting = c.reconnecting || list().cell(c.row, util::column::state) == reconnectingText;
          all = all && recorder().finished(idOf(c.row));
        }
        return all;
      },
      60s));
  for (const Case& c : cases) {
    EXPECT_TRUE(c.reconnecting) << c.title;
    EXPECT_EQ(list().cell(c.row, util::column::state), doneText) << c.title << ": " << frontend_->statusText();
    const fs::path saved = saveDir() / (c.title + ".mp4");
    const std::string held = heldSegments(saved, hlsSegments(c.segmentSeconds, true));
    // One run of whole segments, up to the last one the live had.
    EXPECT_EQ(held.find_first_of(",?("), std::string::npos) << c.title << ": " << held;
    EXPECT_EQ(held.substr(held.rfind('-') + 1), std::to_string(c.last)) << c.title << ": " << held;
    EXPECT_FALSE(fs::exists(saveDir() / (c.title + "-2.mp4"))) << c.title;
  }
  EXPECT_TRUE(fs::is_empty(run_ / "Download"));
}

TEST_F(LiveRun, AnHlsPlaylistThatStallsAWhileIsWaitedForAndGoesOnInOneFile) {
  useRealFfmpeg();
  writeTimings(2, 10);
  // Six seconds, five seconds without a new segment, then the live goes on to its end.
  const std::string stream = startLiveHls({"--stall-at", "3", "--stall-for", "5", "--end-at", "12"});
  const int row = startRow(stream, "卡了一会");
  bool reconnecting = false;
  bool back = false;  // recording again after "重新连接中..."
  ASSERT_TRUE(test_support::waitUntil(
      [&] {
        const std::string state = list().cell(row, util::column::state);
        reconnecting = reconnecting || state == reconnectingText;
        back = back || (reconnecting && state == recordingText);
        return recorder().finished(idOf(row));
      },
      40s));
  EXPECT_TRUE(reconnecting);
  EXPECT_TRUE(back);
  EXPECT_EQ(list().cell(row, util::column::state), doneText) << frontend_->statusText();
  const Probe p = probe(saveDir() / "卡了一会.mp4");
  EXPECT_TRUE(playable(p));
  // Every segment once: the three at the start, three before the stall, four after it.
  EXPECT_NEAR(p.duration, 10.0, 1.5);
  EXPECT_NEAR(recordedSeconds(list().cell(row, util::column::progress)), p.duration, 1.0);
  EXPECT_FALSE(fs::exists(saveDir() / "卡了一会-2.mp4"));
  EXPECT_TRUE(frontend_->statusTexts().empty()) << frontend_->statusText();
}

TEST_F(LiveRun, AnHlsLiveThatEndsIsANormalEndWithWhatCame) {
  useRealFfmpeg();
  // A stall limit above the two quiet seconds that a missing segment leaves.
  writeTimings(4, 10);
  struct Case {
    std::string name;
    std::vector<std::string> options;
    double atLeast;  // seconds of stream the recording holds at least
  };
  const std::vector<Case> cases = {
      {"结束", {"--end-at", "5"}, 7.0},                        // the playlist gains #EXT-X-ENDLIST
      {"缺一段", {"--missing", "4", "--end-at", "7"}, 8.0},  // one segment answers 404 on the way
  };
  for (const Case& c : cases) {
    const std::string& name = c.name;
    const int row = startRow(startLiveHls(c.options), name);
    bool reconnecting = false;
    ASSERT_TRUE(waitFinishedSeeing(row, reconnecting, 40s)) << name;
    EXPECT_FALSE(reconnecting) << name;
    EXPECT_EQ(list().cell(row, util::column::state), doneText) << name << ": " << frontend_->statusText();
    const Probe p = probe(saveDir() / (name + ".mp4"));
    EXPECT_TRUE(playable(p)) << name;
    EXPECT_GE(p.duration, c.atLeast) << name;
    // The segments' transport stream, copied into a real MP4 at the end.
    EXPECT_EQ(container(saveDir() / (name + ".mp4")), "mov,mp4,m4a,3gp,3g2,mj2") << name;
  }
  EXPECT_TRUE(frontend_->statusTexts().empty()) << frontend_->statusText();
  EXPECT_TRUE(fs::is_empty(run_ / "Download"));
}

TEST_F(LiveRun, SegmentsLongerThanTheStallLimitAreNoStall) {
  useRealFfmpeg();
  // A stall limit of one second, three-second segments: a new one comes every three seconds.
  writeTimings(1, 10);
  const std::string stream = startLiveHls({"--end-at", "7"}, 3);
  const int row = startRow(stream, "长分段");
  bool reconnecting = false;
  ASSERT_TRUE(waitFinishedSeeing(row, reconnecting, 40s));
  EXPECT_FALSE(reconnecting) << "showed " << reconnectingText << " between segments";
  EXPECT_EQ(list().cell(row, util::column::state), doneText) << frontend_->statusText();
  const Probe p = probe(saveDir() / "长分段.mp4");
  EXPECT_TRUE(playable(p));
  // The three segments at the start and those that came before the end.
  EXPECT_GE(p.duration, 14.0);
  EXPECT_FALSE(fs::exists(saveDir() / "长分段-2.mp4"));
  EXPECT_TRUE(frontend_->statusTexts().empty()) << frontend_->statusText();
}

TEST_F(LiveRun, AStopDuringAnHlsStallEndsPromptlyWithItsData) {
  useRealFfmpeg();
  // The default timings: the stop comes long before the recorder would give up on its own.
  const std::string stream = startLiveHls({"--stall-at", "3"});
  const int row = startRow(stream, "停更时停止");
  // Six seconds come (three at once, three more), then nothing: ffmpeg waits for the playlist.
  ASSERT_TRUE(test_support::waitUntil([&] { return recordedSeconds(list().cell(row, util::column::progress)) >= 4.5; }, 30s));
  std::string progress = list().cell(row, util::column::progress);
  auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(test_support::waitUntil(
      [&] {
        if (list().cell(row, util::column::progress) != progress) {
          progress = list().cell(row, util::column::progress);
          changed = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - changed > 2s;
      },
      30s));
  const auto pressed = std::chrono::steady_clock::now();
  recorder().stopRecording(idOf(row));
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 10s);
  EXPECT_TRUE(recorder().finished(idOf(row)));
  EXPECT_EQ(list().cell(row, util::column::state), doneText) << frontend_->statusText();
  const Probe p = probe(saveDir() / "停更时停止.mp4");
  EXPECT_TRUE(playable(p));
  EXPECT_GE(p.duration, 5.5);
  EXPECT_TRUE(fs::is_empty(run_ / "Download"));
}

TEST_F(LiveRun, AFullDiskIsAFailureThatKeepsThePlayableData) {
  useRealFfmpeg();
  const std::string stream = startFaultStream({"--duration", "60", "--size", "640x480"});
  int row = -1;
  const std::string refused = testing_support::onSmallDisk(run_ / "Download", 320 * 1024, [&] {
    row = startRow(stream, "磁盘满了");
    EXPECT_TRUE(waitFinished(row, 60s));
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(list().cell(row, util::column::state), failedText);
  const std::string status = frontend_->statusText();
  EXPECT_NE(status.find("磁盘空间不足"), std::string::npos) << status;
  const Probe p = probe(saveDir() / "磁盘满了.mp4");
  EXPECT_TRUE(playable(p)) << "the fragments that fitted play";
  EXPECT_GT(p.duration, 1.0);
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
    EXPECT_EQ(list().cell(row, util::column::state), doneText) << name;
    EXPECT_GT(recordedSeconds(list().cell(row, util::column::progress)), 0) << name << " [" << list().cell(row, util::column::progress) << "]";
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
  recorder().stopRecording(idOf(hls));
  recorder().stopRecording(idOf(flv));
  for (const auto& [row, name] : {std::pair{hls, "stopped hls.mp4"}, std::pair{flv, "stopped flv.mp4"}}) {
    EXPECT_EQ(list().cell(row, util::column::state), doneText) << name;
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
  // Each ask stops the recordings that are due.
  test_support::waitUntil(
      [&] {
        for (auto& r : recordings) {
          if (r.stopped) continue;
          const auto now = std::chrono::steady_clock::now();
          if (r.due == std::chrono::steady_clock::time_point{} && recordedSeconds(list().cell(r.row, util::column::progress)) >= 0.5) r.due = now + r.after;
          if (r.due != std::chrono::steady_clock::time_point{} && now >= r.due) {
            recorder().stopRecording(idOf(r.row));
            r.stopped = true;
          }
        }
        return std::none_of(recordings.begin(), recordings.end(), [](const auto& r) { return !r.stopped; });
      },
      40s);
  for (const auto& r : recordings) {
    ASSERT_TRUE(r.stopped) << list().cell(r.row, util::column::stream) << " never showed progress";
    EXPECT_EQ(list().cell(r.row, util::column::state), doneText);
    const Probe p = probe(saveDir() / (list().cell(r.row, util::column::name) + ".mp4"));
    EXPECT_TRUE(playable(p)) << list().cell(r.row, util::column::name) << " stopped " << r.after.count() << " ms in";
  }
}

}  // namespace
