#include "download/replayqueue.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "download/runningreplay.h"
#include "tests/download/hlsfixture.h"
#include "tests/support/smalldisk.h"
#include "util/plainfrontend.h"
#include "util/timeutil.h"

namespace fs = std::filesystem;
using download::ReplayQueue;
using testing_support::HlsFixture;
using testing_support::mediaSeconds;
using testing_support::mediaStreams;

namespace {

fs::path suiteRoot() { return fs::temp_directory_path() / ("fetchora-replay-" + std::to_string(::getpid())); }

class ReplayQueueTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { hls_ = new HlsFixture(suiteRoot() / "www"); }
  static void TearDownTestSuite() {
    delete hls_;
    fs::remove_all(suiteRoot());
  }

  void SetUp() override {
    ASSERT_TRUE(hls_->ready());
    run_ = suiteRoot() / ("run-" + std::to_string(++runs_));
    fs::create_directories(run_ / "Bin");
    fs::create_directories(run_ / "Download");
    for (const char* tool : {"aria2c", "ffmpeg"})
      fs::create_symlink(fs::path(FETCHORA_DIST_DIR) / "Bin" / tool, run_ / "Bin" / tool);
    previous_ = fs::current_path();
    fs::current_path(run_);
    frontend_ = std::make_unique<util::PlainFrontend>(run_.string());
    queue_ = std::make_unique<ReplayQueue>(*frontend_);
    queue_->onFinished = [this](const ReplayQueue::Finished& f) { finished_.push_back(f); };
  }
  void TearDown() override {
    queue_.reset();
    frontend_.reset();
    fs::current_path(previous_);
  }

  util::TaskList& list() { return frontend_->taskList(util::ListKind::Replay); }
  // A press of the queue while each runs every few milliseconds on a thread beside it, as the
  // window's thread goes on (a press, a deletion) while the queue runs on the session's.
  void startWhile(const std::function<void()>& each) {
    ASSERT_TRUE(queue_->claimPress());
    std::jthread beside([&each](std::stop_token stop) {
      while (!stop.stop_requested()) {
        each();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    queue_->runClaimedPress();
  }
  // A waiting replay row as the replay window adds it, with its task folder.
  int addReplay(const std::string& address, const std::string& title,
                util::TaskState state = util::TaskState::Preparing) {
    const std::string id = util::newTaskId();
    fs::create_directories(run_ / "Download" / id);
    util::ReplayTaskRecord task = util::replayTask("https://mobile.test/replay", address, title, id);
    task.state = state;
    return list().add(task);
  }
  void choose(bool defaultMode, bool saveParts = false) {
    queue_->setOverrides({defaultMode, saveParts, 10, (run_ / "saved").string()});
  }
  std::vector<std::string> savedFiles() const {
    std::vector<std::string> names;
    if (fs::exists(run_ / "saved"))
      for (const auto& entry : fs::directory_iterator(run_ / "saved")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Nothing of the task is left in Download/ but its (default mode) folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(run_ / "Download"))
      if (!entry.is_directory()) names.push_back(entry.path().filename());
    return names;
  }

  static HlsFixture* hls_;
  static int runs_;
  fs::path run_;
  fs::path previous_;
  std::unique_ptr<util::PlainFrontend> frontend_;
  std::unique_ptr<ReplayQueue> queue_;
  std::vector<ReplayQueue::Finished> finished_;
};

HlsFixture* ReplayQueueTest::hls_ = nullptr;
int ReplayQueueTest::runs_ = 0;

// The repair mode joins the segments without a gap: it keeps the source's duration closely.
void expectPlayable(const std::string& path, double within = 1.0) {
  const double seconds = mediaSeconds(path);
  EXPECT_LT(std::abs(seconds - HlsFixture::sourceSeconds), within) << path << " lasts " << seconds;
  EXPECT_EQ(testing_support::mediaStreams(path), "h264,aac") << path;
}

TEST_F(ReplayQueueTest, BothModesSaveEveryPlaylistShapeAsOnePlayableFile) {
  struct Case {
    const char* playlist;
    bool defaultMode;
  };
  const Case cases[] = {{"index.m3u8", true},  {"index.m3u8", false},  {"disc.m3u8", false},
                        {"crlf.m3u8", false},  {"master.m3u8", false}, {"absolute.m3u8", false},
                        {"index.m3u8?token=a/b/c", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.playlist) + (c.defaultMode ? " default" : " repair"));
    finished_.clear();
    choose(c.defaultMode);
    const std::string id = list().cell(addReplay(hls_->url(c.playlist), "Show.MP4 part"), util::column::taskId);
    queue_->start();
    // A saved replay leaves no task folder behind, empty or not.
    EXPECT_FALSE(fs::exists(run_ / "Download" / id));
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0].outcome, download::ReplayOutcome::Saved);
    EXPECT_EQ(list().rowCount(), 0);
    EXPECT_EQ(savedFiles(), std::vector<std::string>{"Show part.mp4"});
    expectPlayable(finished_[0].savedPath, c.defaultMode ? 1.0 : 0.1);
    EXPECT_EQ(frontend_->statusText(), "下载完成，文件保存在：" + finished_[0].savedPath);
    if (!c.defaultMode) {
      EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    }
    fs::remove_all(run_ / "saved");
  }
}

// Segment lines that climb out of the playlist's folder with "../" (and step in place with "./")
// name the segments beside index.m3u8; the server refuses any path that still holds a dot segment.
TEST_F(ReplayQueueTest, RepairModeResolvesSegmentLinesThatClimb) {
  std::string climbing = hls_->read("index.m3u8");
  int line = 0;
  for (std::size_t at = climbing.find("\nseg"); at != std::string::npos; at = climbing.find("\nseg", at + 1))
    climbing.insert(at + 1, line++ % 2 ? "./../.././" : "../../");
  hls_->write("pl/r1/climb.m3u8", climbing);
  choose(false);
  std::vector<std::string> saved;
  for (const char* playlist : {"index.m3u8", "pl/r1/climb.m3u8"}) {
    SCOPED_TRACE(playlist);
    finished_.clear();
    addReplay(hls_->url(playlist), playlist[0] == 'i' ? "plain" : "climbed");
    queue_->start();
    ASSERT_EQ(finished_.size(), 1u);
    ASSERT_EQ(finished_[0].outcome, download::ReplayOutcome::Saved) << frontend_->statusText();
    expectPlayable(finished_[0].savedPath, 0.1);
    std::ifstream in(finished_[0].savedPath, std::ios::binary);
    saved.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The same segments, byte for byte, make the same file.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_FALSE(saved[0].empty());
  EXPECT_TRUE(saved[0] == saved[1]) << saved[0].size() << " and " << saved[1].size() << " bytes";
}

TEST_F(ReplayQueueTest, RepairModeStatesProgressAndSavedParts) {
  choose(false, true);
  addReplay(hls_->url("disc.m3u8"), "回放/一");
  std::vector<std::string> states;
  std::string lastProgress;
  startWhile([&] {
    const std::string state = list().cell(0, util::column::state);
    // While the playlist is fetched the row still waits; once saved, it reads done for a moment
    // and is gone.
    if (states.empty() && state == util::stateText(util::TaskState::Preparing)) return;
    if (state.empty() || state == util::stateText(util::TaskState::Done)) return;
    if (states.empty() || states.back() != state) states.push_back(state);
    if (!list().cell(0, util::column::progress).empty()) lastProgress = list().cell(0, util::column::progress);
  });
  // What the row shows while aria2c and ffmpeg run.
  EXPECT_EQ(states, (std::vector<std::string>{"下载中...", "转码中..."}));
  EXPECT_FALSE(lastProgress.empty());
  // The first part is empty (a discontinuity right after the header), so the parts are 2 and 3.
  EXPECT_EQ(savedFiles(), (std::vector<std::string>{"回放_一 - 分拆2.mp4", "回放_一 - 分拆3.mp4", "回放_一.mp4"}));
  expectPlayable((run_ / "saved" / "回放_一.mp4").string(), 0.1);
  const std::vector<std::string> statuses = frontend_->statusTexts();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "M3U8解析成功，分段总数:" + std::to_string(hls_->segmentCount())),
            statuses.end());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Fetchora正在拼命下载中..."), statuses.end());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "下载完成，正在清理临时文件..."), statuses.end());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(frontend_->notices(), 1);
}

TEST_F(ReplayQueueTest, PlaylistErrorsStopAtTheRow) {
  const std::pair<const char*, int> cases[] = {{"bad.m3u8", -1}, {"open.m3u8", 2}, {"key.m3u8", 4}, {"none.m3u8", -1}};
  choose(false);
  std::size_t ends = 0;
  for (const auto& [name, code] : cases) {
    SCOPED_TRACE(name);
    finished_.clear();
    const int row = addReplay(hls_->url(name), "x");
    const int waiting = addReplay(hls_->url("index.m3u8"), "y");
    const std::string id = list().cell(row, util::column::taskId);
    queue_->start();
    EXPECT_EQ(frontend_->statusText(), "M3U8解析出错，错误代码:" + std::to_string(code));
    EXPECT_EQ(list().cell(row, util::column::state), util::stateText(util::TaskState::Unreadable));
    // The unreadable task has ended; the waiting one has not begun.
    const auto ended = frontend_->endedTasks();
    ASSERT_EQ(ended.size(), ++ends);
    EXPECT_EQ(ended.back().list, util::ListKind::Replay);
    EXPECT_EQ(ended.back().taskId, id);
    EXPECT_EQ(ended.back().state, util::TaskState::Unreadable);
    // The queue waits for the next press.
    EXPECT_EQ(list().cell(waiting, util::column::state), util::stateText(util::TaskState::Preparing));
    EXPECT_FALSE(queue_->busy());
    list().removeRow(waiting);
  }
}

// A title of dots alone, or one that begins with a dot, would make a hidden file: the replay is
// saved under a name of its task's own.
TEST_F(ReplayQueueTest, ATitleThatWouldBeHiddenIsSavedUnderAVisibleName) {
  for (const std::string title : {"...", ".开播啦"}) {
    SCOPED_TRACE(title);
    finished_.clear();
    choose(true);
    const std::string id = list().cell(addReplay(hls_->url("index.m3u8"), title), util::column::taskId);
    queue_->start();
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0].outcome, download::ReplayOutcome::Saved) << frontend_->statusText();
    EXPECT_EQ(savedFiles(), std::vector<std::string>{"直播" + id + ".mp4"});
    fs::remove_all(run_ / "saved");
  }
}

TEST_F(ReplayQueueTest, TwoRowsOneAfterTheOtherAndABusyPress) {
  choose(true);
  const int first = addReplay(hls_->url("index.m3u8"), "one");
  addReplay(hls_->url("index.m3u8"), "two");
  const std::string firstId = list().cell(first, util::column::taskId);
  int presses = 0;
  startWhile([&] {
    if (presses++ == 0) queue_->start();
  });
  ASSERT_EQ(finished_.size(), 2u);
  EXPECT_EQ(finished_[0].task, firstId);
  EXPECT_EQ(savedFiles(), (std::vector<std::string>{"one.mp4", "two.mp4"}));
  const std::vector<std::string> statuses = frontend_->statusTexts();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "其它正在下载，请排队待侯下载..."), 1);
  EXPECT_EQ(list().rowCount(), 0);
}

TEST_F(ReplayQueueTest, ARowDeletedAboveTheRunningOneLeavesTheOthersAlone) {
  for (const bool defaultMode : {true, false}) {
    SCOPED_TRACE(defaultMode ? "default" : "repair");
    choose(defaultMode);
    addReplay(hls_->url("bad.m3u8"), "above", util::TaskState::Unreadable);
    addReplay(hls_->url("index.m3u8"), "running");
    addReplay(hls_->url("bad.m3u8"), "below", util::TaskState::Unreadable);
    util::TaskList::Row below;
    for (int column = 0; column < util::TaskList::columnCount; ++column) below[column] = list().cell(2, column);
    bool deleted = false;
    startWhile([&] {
      if (!deleted && queue_->busy()) {
        deleted = true;
        list().removeRow(0);
      }
    });
    EXPECT_TRUE(deleted);
    ASSERT_EQ(list().rowCount(), 1);
    for (int column = 0; column < util::TaskList::columnCount; ++column)
      EXPECT_EQ(list().cell(0, column), below[column]) << column;
    EXPECT_EQ(savedFiles(), std::vector<std::string>{"running.mp4"});
    list().removeRow(0);
    fs::remove_all(run_ / "saved");
  }
}

TEST_F(ReplayQueueTest, AFailureKeepsItsRowAndTheNextRowStillRuns) {
  struct Case {
    bool defaultMode;
    std::string address;
  };
  const Case cases[] = {{true, "http://127.0.0.1:1/none.m3u8"},
                        {true, "file:///etc/passwd"},
                        {false, hls_->url("missing.m3u8")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    finished_.clear();
    choose(c.defaultMode);
    addReplay(c.address, "failing");
    addReplay(hls_->url("index.m3u8"), "next");
    queue_->start();
    ASSERT_EQ(finished_.size(), 2u);
    EXPECT_EQ(finished_[0].outcome, download::ReplayOutcome::Failed);
    EXPECT_EQ(finished_[0].savedPath, "");
    ASSERT_EQ(list().rowCount(), 1);
    EXPECT_EQ(list().cell(0, util::column::state), util::stateText(util::TaskState::Failed));
    EXPECT_EQ(list().cell(0, util::column::name), "failing");
    EXPECT_EQ(savedFiles(), std::vector<std::string>{"next.mp4"});
    list().removeRow(0);
    fs::remove_all(run_ / "saved");
  }
}

// ffmpeg passes over a segment that does not come whole and ends with status 0, its file a few
// seconds short or with a hole the time stamps hide: the default mode reads what ffmpeg said.
TEST_F(ReplayQueueTest, DefaultModeDoesNotSaveAReplayThatLostPartOfItsInput) {
  struct Case {
    const char* fault;
    void (HlsFixture::*set)(const std::vector<std::string>&) const;
  };
  for (const Case& c : {Case{"404", &HlsFixture::deny}, Case{"cut", &HlsFixture::cut}, Case{"stall", &HlsFixture::stall}}) {
    SCOPED_TRACE(c.fault);
    finished_.clear();
    choose(true);
    addReplay(hls_->url("index.m3u8"), "holed");
    (hls_->*c.set)({"seg2.ts"});
    queue_->start();
    (hls_->*c.set)({});
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0].outcome, download::ReplayOutcome::Failed) << frontend_->statusText();
    ASSERT_EQ(list().rowCount(), 1);
    EXPECT_EQ(list().cell(0, util::column::state), util::stateText(util::TaskState::Failed));
    EXPECT_EQ(frontend_->statusText().find("下载完成"), std::string::npos) << frontend_->statusText();
    EXPECT_TRUE(savedFiles().empty());
    list().removeRow(0);
  }
}

// A segment that comes short but whole by its Content-Length (half its bytes, a matching length):
// nothing in the transfer says so, the file's time stamps do, in either mode.
TEST_F(ReplayQueueTest, ASegmentHalfAsLongAsItShouldBeIsAHoleNamedInEitherMode) {
  const fs::path made = testing_support::cachedMedia(
      {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=8", "-f", "lavfi", "-i",
       "sine=frequency=440:duration=8", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f",
       "hls", "-hls_time", "2", "-hls_playlist_type", "vod", "-hls_segment_filename", "OUT/long%d.ts",
       "OUT/long.m3u8"});
  ASSERT_TRUE(hls_->link(made, "long"));
  const auto readAll = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string second = readAll(made / "long1.ts");
  hls_->write("half-long1.ts", second.substr(0, second.size() / 2 / 188 * 188));
  std::string playlist;
  std::istringstream lines(readAll(made / "long.m3u8"));
  for (std::string line; std::getline(lines, line);)
    playlist += (line == "long1.ts" ? "half-long1.ts" : line.rfind("long", 0) == 0 ? "/long/" + line : line) + "\n";
  hls_->write("halfseg.m3u8", playlist);

  for (const bool defaultMode : {true, false}) {
    SCOPED_TRACE(defaultMode ? "default" : "repair");
    finished_.clear();
    choose(defaultMode);
    addReplay(hls_->url("halfseg.m3u8"), "半段");
    queue_->start();
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0].outcome, download::ReplayOutcome::Failed);
    EXPECT_EQ(list().cell(0, util::column::state), util::stateText(util::TaskState::Failed));
    // The second segment covers seconds 2 to 4: its later half is what is missing.
    const std::string status = frontend_->statusText();
    std::smatch hole;
    ASSERT_TRUE(std::regex_search(status, hole, std::regex("^下载失败（文件不完整：第 ([0-9.]+) 秒处缺少 ([0-9.]+) 秒）")))
        << status;
    EXPECT_GE(std::stod(hole[1]), 2.0) << status;
    EXPECT_LE(std::stod(hole[1]), 4.0) << status;
    EXPECT_GT(std::stod(hole[2]), 0.5) << status;
    EXPECT_TRUE(savedFiles().empty());
    list().removeRow(0);
  }
}

TEST_F(ReplayQueueTest, AnIndexFileThatCannotBeWrittenPutsTheRowBack) {
  choose(false);
  const int row = addReplay(hls_->url("index.m3u8"), "x");
  fs::create_directories(run_ / "Download" / (list().cell(row, util::column::taskId) + "a.txt"));
  queue_->start();
  ASSERT_EQ(frontend_->messages().size(), 1u);
  EXPECT_EQ(frontend_->messages()[0].title, "写入错误");
  EXPECT_EQ(frontend_->messages()[0].text, "写索引文件失败,请检查磁盘空间是否足够！");
  EXPECT_EQ(list().cell(row, util::column::state), util::stateText(util::TaskState::Preparing));
  EXPECT_FALSE(queue_->busy());
  // The next press is not refused.
  fs::remove_all(run_ / "Download" / (list().cell(row, util::column::taskId) + "a.txt"));
  queue_->start();
  EXPECT_EQ(list().rowCount(), 0);
  EXPECT_EQ(savedFiles(), std::vector<std::string>{"x.mp4"});
}

TEST_F(ReplayQueueTest, RepairModeSavesEveryFormOfHlsWholeAndWithoutGaps) {
  ASSERT_TRUE(hls_->makeForms());
  struct Case {
    const char* playlist;
    const char* streams;
  };
  const Case cases[] = {{"index.m3u8", "h264,aac"},  {"fmp4.m3u8", "h264,aac"},   {"audio.m3u8", "aac"},
                        {"noext.m3u8", "h264,aac"},  {"single.m3u8", "h264,aac"}, {"aes.m3u8", "h264,aac"},
                        {"aesseq.m3u8", "h264,aac"}, {"rates.m3u8", "h264,aac"}};
  choose(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.playlist);
    finished_.clear();
    addReplay(hls_->url(c.playlist), "form");
    queue_->start();
    ASSERT_EQ(finished_.size(), 1u);
    ASSERT_EQ(finished_[0].outcome, download::ReplayOutcome::Saved) << frontend_->statusText();
    const std::string saved = finished_[0].savedPath;
    EXPECT_EQ(mediaStreams(saved), c.streams);
    EXPECT_LT(std::abs(mediaSeconds(saved) - HlsFixture::sourceSeconds), 0.1) << mediaSeconds(saved);
    EXPECT_EQ(testing_support::decodeErrors(saved), "");
    // No gap where the segments meet: no step between packets much longer than the usual one.
    for (const char* stream : {"v", "a"}) {
      if (std::string(c.streams).find(stream[0] == 'v' ? "h264" : "aac") == std::string::npos) continue;
      const testing_support::PacketSteps steps = testing_support::packetSteps(saved, stream);
      EXPECT_GT(steps.usual, 0) << stream;
      EXPECT_LT(steps.largest, steps.usual * 1.5 + 0.001) << stream << " usual " << steps.usual;
    }
    // Both streams last as long as each other: the parts play in step.
    if (std::string(c.streams) == "h264,aac") {
      EXPECT_LT(std::abs(testing_support::streamSeconds(saved, "v") - testing_support::streamSeconds(saved, "a")), 0.1);
    }
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    fs::remove_all(run_ / "saved");
  }
}

TEST_F(ReplayQueueTest, WithoutANamedPipeTheSegmentsAreJoinedThroughAFile) {
  // A disk that holds no named pipes (here: its name is taken by a folder) still saves every form.
  ASSERT_TRUE(hls_->makeForms());
  choose(false);
  for (const char* playlist : {"index.m3u8", "aes.m3u8", "fmp4.m3u8", "disc.m3u8"}) {
    SCOPED_TRACE(playlist);
    finished_.clear();
    const std::string id = list().cell(addReplay(hls_->url(playlist), "piped"), util::column::taskId);
    for (const char* part : {"-1.fifo", "-2.fifo", "-3.fifo"}) fs::create_directories(run_ / "Download" / (id + part));
    queue_->start();
    ASSERT_EQ(finished_.size(), 1u);
    ASSERT_EQ(finished_[0].outcome, download::ReplayOutcome::Saved) << frontend_->statusText();
    EXPECT_LT(std::abs(mediaSeconds(finished_[0].savedPath) - HlsFixture::sourceSeconds), 0.1);
    EXPECT_EQ(mediaStreams(finished_[0].savedPath), "h264,aac");
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    fs::remove_all(run_ / "saved");
  }
}

// The width of a media file's first video stream; 0 when it has none.
int videoWidth(const std::string& path) {
  std::string out;
  download::runCommand({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width",
                        "-of", "csv=p=0", path},
                       [&out](std::string_view piece) { out += piece; });
  return std::atoi(out.c_str());
}

TEST_F(ReplayQueueTest, DefaultModeSavesTheFormsTheRepairModeSaves) {
  ASSERT_TRUE(hls_->makeForms());
  struct Case {
    const char* playlist;
    const char* streams;
    int width;
  };
  // Segments without an extension, an audio-only replay, and masters whose variants differ: one
  // variant's video with its own sound (the lower variant's richer sound stops halfway), or with its
  // audio group's playlist.
  const Case cases[] = {{"noext.m3u8", "h264,aac", 160},
                        {"audio.m3u8", "aac", 0},
                        {"variants.m3u8", "h264,aac", 320},
                        {"grouped.m3u8", "h264,aac", 320}};
  choose(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.playlist);
    finished_.clear();
    addReplay(hls_->url(c.playlist), "form");
    queue_->start();
    ASSERT_EQ(finished_.size(), 1u);
    ASSERT_EQ(finished_[0].outcome, download::ReplayOutcome::Saved) << frontend_->statusText();
    const std::string saved = finished_[0].savedPath;
    EXPECT_EQ(mediaStreams(saved), c.streams);
    EXPECT_EQ(videoWidth(saved), c.width);
    EXPECT_LT(std::abs(mediaSeconds(saved) - HlsFixture::sourceSeconds), 0.2) << mediaSeconds(saved);
    if (c.width > 0) {
      EXPECT_LT(std::abs(testing_support::streamSeconds(saved, "v") - testing_support::streamSeconds(saved, "a")), 0.1);
    }
    fs::remove_all(run_ / "saved");
  }
}

TEST_F(ReplayQueueTest, AKeyThatCannotBeFetchedIsAPlaylistErrorWithItsReason) {
  ASSERT_TRUE(hls_->makeForms());
  // A key of the wrong size, beside the one that answers 404.
  std::string shortKey = hls_->read("aes.m3u8");
  shortKey.replace(shortKey.find("key.bin"), 7, "short.bin");
  hls_->write("shortkey.m3u8", shortKey);
  hls_->write("short.bin", "12345");
  struct Case {
    const char* playlist;
    std::string reason;
  };
  const Case cases[] = {{"nokey.m3u8", "密钥无法获取：" + hls_->url("gone.bin") + "（404 Not Found）"},
                        {"shortkey.m3u8", "密钥不是 16 字节：" + hls_->url("short.bin")}};
  // Both modes say the same.
  for (const bool defaultMode : {false, true}) {
    choose(defaultMode);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.playlist) + (defaultMode ? " default" : " repair"));
      const int row = addReplay(hls_->url(c.playlist), "locked");
      queue_->start();
      EXPECT_EQ(frontend_->statusText(), "M3U8解析出错，错误代码:4，" + c.reason);
      EXPECT_EQ(list().cell(row, util::column::state), util::stateText(util::TaskState::Unreadable));
      EXPECT_TRUE(savedFiles().empty());
      list().removeRow(row);
    }
  }
}

// The segment files a repair-mode task keeps in Download/TASK.
std::vector<std::string> keptSegments(const fs::path& folder) {
  std::vector<std::string> names;
  if (fs::exists(folder))
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A stop the user asks for (fetchora-cli's Ctrl+C or SIGTERM) is said as one in either mode: the
// row "下载失败", a status that begins "已停止" and names what was kept, never a fault of the file;
// the queue waits for the next press.
TEST_F(ReplayQueueTest, AStopIsSaidAsOneWithWhatWasKept) {
  // Default mode: ffmpeg holds at the third segment, which the server stalls, and is stopped there.
  choose(true);
  const std::string id = list().cell(addReplay(hls_->url("index.m3u8"), "停下"), util::column::taskId);
  addReplay(hls_->url("index.m3u8"), "后面的");
  hls_->stall({"seg2.ts"});
  // Stopped once ffmpeg has written more than a second and a half ("00:00:01.52").
  startWhile([this] {
    if (list().cell(0, util::column::progress) >= "00:00:01.50") frontend_->askStop();
  });
  hls_->stall({});
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].outcome, download::ReplayOutcome::Stopped);
  EXPECT_EQ(list().cell(0, util::column::state), util::stateText(util::TaskState::Failed));
  EXPECT_EQ(list().cell(1, util::column::state), util::stateText(util::TaskState::Preparing));
  const fs::path kept = run_ / "Download" / (id + ".mp4");
  const std::string status = frontend_->statusText();
  EXPECT_EQ(status.rfind("已停止，已下载的", 0), 0u) << status;
  EXPECT_NE(status.find("留在：" + kept.string()), std::string::npos) << status;
  EXPECT_GT(mediaSeconds(kept.string()), 0.5);
  EXPECT_TRUE(savedFiles().empty());
  ASSERT_EQ(frontend_->endedTasks().size(), 1u);
  EXPECT_EQ(frontend_->endedTasks()[0].state, util::TaskState::Failed);
}

// Repair mode stopped while it joins the parts (转码中...): the join's ffmpeg is interrupted, which is
// no unreadable file; the segments stay for the next press.
TEST_F(ReplayQueueTest, RepairModeStoppedWhileJoiningKeepsTheSegments) {
  choose(false);
  const std::string id = list().cell(addReplay(hls_->url("disc.m3u8"), "合并时停下"), util::column::taskId);
  startWhile([this] {
    if (list().cell(0, util::column::state) == util::stateText(util::TaskState::Joining)) frontend_->askStop();
  });
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].outcome, download::ReplayOutcome::Stopped) << frontend_->statusText();
  EXPECT_EQ(list().cell(0, util::column::state), util::stateText(util::TaskState::Failed));
  const std::string status = frontend_->statusText();
  const std::string segments = std::to_string(hls_->segmentCount());
  EXPECT_EQ(status, "已停止，已下载的分段留在：" + (run_ / "Download" / id).string() + "（" + segments + " / " + segments + "）");
  for (const std::string& text : frontend_->statusTexts()) EXPECT_EQ(text.find("下载失败"), std::string::npos) << text;
  EXPECT_EQ(keptSegments(run_ / "Download" / id).size(), static_cast<std::size_t>(hls_->segmentCount()));
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  EXPECT_TRUE(savedFiles().empty());
}

TEST_F(ReplayQueueTest, AMissingSegmentKeepsTheRowAndWhatArrivedForTheNextPress) {
  choose(false);
  const int row = addReplay(hls_->url("index.m3u8"), "hole");
  const std::string id = list().cell(row, util::column::taskId);
  hls_->deny({"seg2.ts"});
  queue_->start();
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].outcome, download::ReplayOutcome::Failed);
  ASSERT_EQ(list().rowCount(), 1);
  EXPECT_EQ(list().cell(0, util::column::state), util::stateText(util::TaskState::Failed));
  EXPECT_NE(frontend_->statusText().find(hls_->url("seg2.ts")), std::string::npos) << frontend_->statusText();
  EXPECT_TRUE(savedFiles().empty());
  // Every other segment stays for the next try; nothing joined is left.
  std::vector<std::string> expected;
  for (int i = 1; i <= hls_->segmentCount(); ++i)
    if (i != 3) expected.push_back(std::to_string(i) + ".ts");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keptSegments(run_ / "Download" / id), expected);
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();

  // The next press fetches only the missing segment: the first one is gone from the server by now.
  hls_->deny({"seg0.ts"});
  finished_.clear();
  queue_->start();
  hls_->deny({});
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].outcome, download::ReplayOutcome::Saved) << frontend_->statusText();
  EXPECT_EQ(list().rowCount(), 0);
  EXPECT_EQ(savedFiles(), std::vector<std::string>{"hole.mp4"});
  EXPECT_LT(std::abs(mediaSeconds(finished_[0].savedPath) - HlsFixture::sourceSeconds), 0.2);
  EXPECT_FALSE(fs::exists(run_ / "Download" / id));
  EXPECT_TRUE(leftovers().empty());
}

// A segment whose server sends half of it and then holds the connection: aria2c's read timeout
// ends the try, the row fails with the rest kept, and the next press saves the whole replay.
TEST_F(ReplayQueueTest, AStalledSegmentFailsTheRowInsteadOfHoldingTheQueue) {
  choose(false);
  addReplay(hls_->url("index.m3u8"), "held");
  hls_->stall({"seg3.ts"});
  queue_->start();
  hls_->stall({});
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].outcome, download::ReplayOutcome::Failed) << frontend_->statusText();
  ASSERT_EQ(list().rowCount(), 1);
  EXPECT_EQ(list().cell(0, util::column::state), util::stateText(util::TaskState::Failed));
  EXPECT_NE(frontend_->statusText().find(hls_->url("seg3.ts")), std::string::npos) << frontend_->statusText();

  finished_.clear();
  queue_->start();
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].outcome, download::ReplayOutcome::Saved) << frontend_->statusText();
  EXPECT_LT(std::abs(mediaSeconds(finished_[0].savedPath) - HlsFixture::sourceSeconds), 0.2);
}

TEST_F(ReplayQueueTest, APressTakesTheFailedRowsAfterTheWaitingOnesOnceEach) {
  choose(false);
  hls_->deny({"seg1.ts"});
  addReplay(hls_->url("index.m3u8"), "failed before", util::TaskState::Failed);
  addReplay(hls_->url("bad.m3u8"), "unreadable", util::TaskState::Unreadable);
  addReplay(hls_->url("index.m3u8"), "waiting");
  std::vector<std::string> order;
  queue_->onFinished = [&](const ReplayQueue::Finished& f) {
    order.push_back(f.task);
    finished_.push_back(f);
  };
  const std::string failedId = list().cell(0, util::column::taskId);
  const std::string waitingId = list().cell(2, util::column::taskId);
  queue_->start();
  hls_->deny({});
  // The waiting row first, then the failed one; each failed again and is not tried twice.
  EXPECT_EQ(order, (std::vector<std::string>{waitingId, failedId}));
  ASSERT_EQ(list().rowCount(), 3);
  EXPECT_EQ(list().cell(0, util::column::state), util::stateText(util::TaskState::Failed));
  EXPECT_EQ(list().cell(1, util::column::state), util::stateText(util::TaskState::Unreadable));
  EXPECT_EQ(list().cell(2, util::column::state), util::stateText(util::TaskState::Failed));
  // Once the segment is back, one press saves both.
  queue_->start();
  EXPECT_EQ(savedFiles(), (std::vector<std::string>{"failed before.mp4", "waiting.mp4"}));
  EXPECT_EQ(list().rowCount(), 1);
}

TEST_F(ReplayQueueTest, ARedirectedPlaylistIsSavedWhole) {
  for (const bool defaultMode : {false, true}) {
    SCOPED_TRACE(defaultMode ? "default" : "repair");
    finished_.clear();
    choose(defaultMode);
    addReplay(hls_->redirected("index.m3u8"), "moved");
    queue_->start();
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0].outcome, download::ReplayOutcome::Saved) << frontend_->statusText();
    EXPECT_LT(std::abs(mediaSeconds(finished_[0].savedPath) - HlsFixture::sourceSeconds), 0.2);
    EXPECT_EQ(list().rowCount(), 0);
    fs::remove_all(run_ / "saved");
  }
}

// Download/ on a disk that takes no file (mounted read-only): in either mode the replay fails
// saying that this folder cannot be written, not that no data came.
TEST_F(ReplayQueueTest, ADownloadFolderThatCannotBeWrittenIsSaidSo) {
  const fs::path download = run_ / "Download";
  for (const bool defaultMode : {true, false}) {
    SCOPED_TRACE(defaultMode ? "default mode" : "repair mode");
    choose(defaultMode);
    const int row = addReplay(hls_->url("index.m3u8"), "只读");
    const std::string refused = testing_support::onSmallDisk(download, 1024 * 1024, [&] {
      ASSERT_EQ(::mount("tmpfs", download.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
      queue_->start();
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
    EXPECT_EQ(list().cell(row, util::column::state), util::stateText(util::TaskState::Failed));
    EXPECT_EQ(frontend_->statusText(), "下载失败（保存目录无法写入：" + download.string() + "），没有保存文件：只读");
    EXPECT_TRUE(frontend_->messages().empty());
    EXPECT_TRUE(savedFiles().empty());
    list().removeRow(row);
  }
  ASSERT_EQ(finished_.size(), 2u);
  for (const auto& finished : finished_) EXPECT_EQ(finished.outcome, download::ReplayOutcome::Failed);
}

TEST_F(ReplayQueueTest, AFullDiskFailsTheJoinAndLeavesNothingBroken) {
  // Download/ on a small disk of its own that holds the segments but not the joined copy; what is
  // left on it is looked at before the disk goes.
  choose(false);
  const int row = addReplay(hls_->url("index.m3u8"), "full");
  const std::string id = list().cell(row, util::column::taskId);
  std::vector<std::string> left;
  std::size_t kept = 0;
  const std::string refused = testing_support::onSmallDisk(run_ / "Download", 160 * 1024, [&] {
    fs::create_directories(run_ / "Download" / id);
    queue_->start();
    left = leftovers();
    kept = keptSegments(run_ / "Download" / id).size();
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].outcome, download::ReplayOutcome::Failed);
  EXPECT_EQ(list().cell(0, util::column::state), util::stateText(util::TaskState::Failed));
  EXPECT_NE(frontend_->statusText().find("磁盘空间不足"), std::string::npos) << frontend_->statusText();
  EXPECT_TRUE(savedFiles().empty());
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(kept, static_cast<std::size_t>(hls_->segmentCount()));
}

// The byte ranges of one file, written by the program itself, on a disk that runs full while they
// come: said as the full disk it is, as aria2c's segments are, not as segments that did not come.
TEST_F(ReplayQueueTest, AFullDiskWhileRangesAreWrittenIsSaidAsAFullDisk) {
  ASSERT_TRUE(hls_->makeForms());
  choose(false);
  const int row = addReplay(hls_->url("single.m3u8"), "满盘");
  const std::string refused = testing_support::onSmallDisk(run_ / "Download", 48 * 1024, [&] { queue_->start(); });
  if (!refused.empty()) GTEST_SKIP() << refused;
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].outcome, download::ReplayOutcome::Failed);
  EXPECT_EQ(list().cell(row, util::column::state), util::stateText(util::TaskState::Failed));
  EXPECT_EQ(frontend_->statusText().rfind("下载失败（磁盘空间不足），", 0), 0u) << frontend_->statusText();
  EXPECT_TRUE(savedFiles().empty());
}

TEST(ReplayProgress, FfmpegTime) {
  const std::pair<const char*, const char*> pieces[] = {
      {"frame=  100 fps=0.0 q=-1.0 size=    256kB time=00:41:07.52 bitrate= 512.0kbits/s speed=10x\r",
       "00:41:07.52"},
      {"\r", ""},
      {"Input #0\r\nframe=1 time=00:00:01.00 bitrate=1\r\nmore", "00:00:01.00"},
      {"   \r\n   ", ""},
      {"no time here", ""},
  };
  for (const auto& [piece, expected] : pieces) EXPECT_EQ(download::replayProgressText(piece), expected) << piece;
}

}  // namespace
