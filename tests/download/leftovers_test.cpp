// What a run that died left in Download/: recordings with their later parts, replays with their
// split parts and lists, product folders still named by their task, each put where a finished task
// puts it; tasks of a program still running, and files no journal names, stay as they are.

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "download/leftovers.h"
#include "download/taskjournal.h"
#include "util/plainfrontend.h"
#include "util/tasklist.h"
#include "tests/download/hlsfixture.h"
#include "tests/support/shopsite.h"

namespace fs = std::filesystem;
using Kind = download::TaskJournal::Kind;

namespace {

class Leftovers : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(run / "Bin");
    fs::create_directories(run / "Download");
    // The ffprobe that judges the recovered files lies beside the run directory's ffmpeg.
    fs::create_symlink(fs::path(FETCHORA_DIST_DIR) / "Bin" / "ffmpeg", run / "Bin" / "ffmpeg");
  }
  // A short recording that plays, of seconds length: each length gives other bytes.
  static std::string playable(int seconds) {
    const fs::path made = testing_support::cachedMedia(
        {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=" + std::to_string(seconds), "-f", "lavfi", "-i",
         "sine=duration=" + std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
         "-shortest", "OUT/recording.mp4"});
    return shop_test::readFile(made / "recording.mp4");
  }
  // A task journalled by a program that has ended since.
  void journalDead(Kind kind, const std::string& id, const std::string& title) {
    const pid_t child = ::fork();
    if (child == 0) {
      download::TaskJournal(run.string()).add(kind, id, title);
      ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
  }
  void journalDead(const download::TaskJournal::Entry& entry) {
    const pid_t child = ::fork();
    if (child == 0) {
      download::TaskJournal(run.string()).add(entry);
      ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
  }
  static download::TaskJournal::Entry replayEntry(const std::string& id, const std::string& title, double seconds,
                                                  bool failed = false) {
    download::TaskJournal::Entry entry;
    entry.kind = Kind::Replay;
    entry.taskId = id;
    entry.title = title;
    entry.stream = "http://127.0.0.1:1/" + id + ".m3u8";
    entry.page = "https://mobile.test/replay";
    entry.expectedSeconds = seconds;
    entry.expectedSegments = static_cast<int>(seconds);
    entry.failed = failed;
    return entry;
  }
  void file(const std::string& relative, const std::string& content = "data") {
    shop_test::writeFile(run / "Download" / relative, content);
  }
  bool inDownload(const std::string& relative) const { return fs::exists(run / "Download" / relative); }
  std::string saved(const std::string& name) const { return shop_test::readFile(save / name); }

  shop_test::ScratchDir scratch;
  fs::path run = scratch.path / "run";
  fs::path save = scratch.path / "save";
};

// An HLS recording cut off by a kill is still the transport stream its end would have made an MP4
// of: it is saved under the extension of what it holds.
TEST_F(Leftovers, AnHlsRecordingLeftAsATransportStreamIsSavedAsOne) {
  const std::string live = "1700000000009-999999";
  const fs::path made = testing_support::cachedMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2",
                                                      "-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts",
                                                      "OUT/recording.ts"});
  const std::string stream = shop_test::readFile(made / "recording.ts");
  const std::string mp4 = playable(1);
  ASSERT_FALSE(stream.empty());
  journalDead(Kind::Live, live, "晚场");
  file(live + ".mp4", stream);
  file(live + ".2.mp4", mp4);
  const download::Recovered recovered = download::recoverLeftovers(run.string(), save.string());
  EXPECT_EQ(saved("晚场.ts"), stream);
  EXPECT_EQ(saved("晚场-2.mp4"), mp4);
  EXPECT_FALSE(fs::exists(save / "晚场.mp4"));
  EXPECT_TRUE(recovered.unplayable.empty());
}

TEST_F(Leftovers, EachKindIsPutWhereAFinishedTaskPutsIt) {
  const std::string live = "1700000000001-111111", replay = "1700000000002-222222", product = "1700000000003-333333";
  const std::string one = playable(1), two = playable(2);
  ASSERT_FALSE(one.empty());
  ASSERT_NE(one, two);
  journalDead(Kind::Live, live, "夜场");
  file(live + ".mp4", one);
  file(live + ".2.mp4", two);
  file(live + ".3.mp4", "");
  journalDead(Kind::Replay, replay, "回放");
  file(replay + ".mp4", two);
  file(replay + "-1.mp4", one);
  for (const std::string& list : {replay + "a.txt", replay + "f.txt", replay + "-1.txt", replay + "-all.txt"}) file(list);
  fs::create_directories(run / "Download" / replay);
  journalDead(Kind::Product, product, "好物");
  file(product + "/" + product + ".txt");
  file(product + "/MainImages/1.jpg", "jpeg");
  shop_test::writeFile(save / "回放.mp4", "an older one");

  const download::Recovered recovered = download::recoverLeftovers(run.string(), save.string());
  EXPECT_EQ(saved("夜场.mp4"), one);
  EXPECT_EQ(saved("夜场-2.mp4"), two);
  EXPECT_FALSE(fs::exists(save / "夜场-3.mp4"));
  EXPECT_EQ(saved("回放.mp4"), "an older one");
  EXPECT_EQ(saved("回放 (1).mp4"), two);
  EXPECT_EQ(saved("回放 - 分拆1.mp4"), one);
  EXPECT_EQ(shop_test::readFile(run / "Download" / "好物" / "MainImages" / "1.jpg"), "jpeg");
  EXPECT_FALSE(inDownload("好物/" + product + ".txt"));
  for (const std::string& gone : {live + ".mp4", live + ".2.mp4", live + ".3.mp4", replay + ".mp4", replay + "a.txt",
                                  replay + "-1.txt", replay + "-all.txt", replay, product})
    EXPECT_FALSE(inDownload(gone)) << gone;
  EXPECT_EQ(recovered.saved.size(), 4u);
  EXPECT_EQ(recovered.listsRemoved, 5);
  EXPECT_EQ(download::recoveredText(recovered),
            "已恢复上次未完成的任务：夜场.mp4、夜场-2.mp4、回放 (1).mp4、回放 - 分拆1.mp4 已移到保存目录；商品文件夹 好物 已改名");
  EXPECT_FALSE(fs::exists(run / "Bin" / "tasks.journal"));
  // Done once: a second start has nothing to say.
  EXPECT_EQ(download::recoveredText(download::recoverLeftovers(run.string(), save.string())), "");
}

// The program killed while ffmpeg joins a recording's parts into TASK.joined.mp4: the cut joined
// file goes and the parts are saved; a joined file without any part beside it is the recording.
TEST_F(Leftovers, ARecordingKilledWhileItsPartsWereJoined) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> left;  // Download/TASK + suffix, content
    std::vector<std::pair<std::string, std::string>> saved;  // save folder name, content
  };
  const std::vector<Case> cases = {
      {"joining",
       {{".mp4", "part one"}, {".2.mp4", "part two"}, {".joined.mp4", "half joined"}},
       {{"夜场.mp4", "part one"}, {"夜场-2.mp4", "part two"}}},
      {"joining parts after an empty first one",
       {{".mp4", ""}, {".2.mp4", "part two"}, {".3.mp4", "part three"}, {".joined.mp4", "half joined"}},
       {{"夜场-2.mp4", "part two"}, {"夜场-3.mp4", "part three"}}},
      {"joined, its parts removed",
       {{".joined.mp4", "joined"}},
       {{"夜场.mp4", "joined"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string live = "1700000000009-999999";
    fs::remove_all(save);
    journalDead(Kind::Live, live, "夜场");
    for (const auto& [suffix, content] : c.left) file(live + suffix, content);
    const download::Recovered recovered = download::recoverLeftovers(run.string(), save.string());
    for (const auto& [name, content] : c.saved) EXPECT_EQ(saved(name), content) << name;
    EXPECT_EQ(recovered.saved.size(), c.saved.size());
    for (const auto& [suffix, content] : c.left) EXPECT_FALSE(inDownload(live + suffix)) << suffix;
  }
}

// A dead run's files that do not play are still the user's: moved like the others, and the status
// says which of them cannot be read and why.
TEST_F(Leftovers, FilesThatDoNotPlayAreMovedAndNamed) {
  const std::string live = "1700000000010-101010", replay = "1700000000011-111110";
  const std::string whole = playable(2);
  ASSERT_FALSE(whole.empty());
  journalDead(Kind::Live, live, "夜场");
  file(live + ".mp4", whole);
  file(live + ".2.mp4", "no media at all");
  journalDead(Kind::Replay, replay, "回放");
  // A join that the end of the run cut before it wrote the file's index.
  file(replay + ".mp4", whole.substr(0, whole.size() / 2));
  const download::Recovered recovered = download::recoverLeftovers(run.string(), save.string());
  EXPECT_EQ(saved("夜场.mp4"), whole);
  EXPECT_EQ(saved("夜场-2.mp4"), "no media at all");
  EXPECT_EQ(saved("回放.mp4"), whole.substr(0, whole.size() / 2));
  EXPECT_EQ(download::recoveredText(recovered),
            "已恢复上次未完成的任务：夜场.mp4、夜场-2.mp4、回放.mp4 已移到保存目录；"
            "其中 2 个无法播放：夜场-2.mp4（文件无法读取）、回放.mp4（文件无法读取）");
}

TEST_F(Leftovers, AProductFolderLosesTheFilesAria2cHadNotFinished) {
  const std::string product = "1700000000007-777777";
  journalDead(Kind::Product, product, "半截");
  file(product + "/" + product + ".txt");
  struct Case {
    std::string path;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"MainImages/1.jpg", true},         // whole: no control file beside it
      {"MainImages/2.jpg", false},        // cut where the program died
      {"MainImages/2.jpg.aria2", false},  // its control file
      {"Videos/1.mp4.aria2", false},      // a control file whose data never came
      {"Description/1.aria2.jpg", true},  // a name that only holds the word
  };
  for (const Case& c : cases) file(product + "/" + c.path);
  const download::Recovered recovered = download::recoverLeftovers(run.string(), save.string());
  for (const Case& c : cases) EXPECT_EQ(inDownload("半截/" + c.path), c.stays) << c.path;
  EXPECT_EQ(recovered.unfinishedRemoved, 1);
  EXPECT_EQ(download::recoveredText(recovered), "已恢复上次未完成的任务：商品文件夹 半截 已改名（1 个没有下载完的文件已删除）");
}

TEST_F(Leftovers, AReplayLosesTheRepairModesPipesAndProbe) {
  const std::string replay = "1700000000008-888888";
  journalDead(Kind::Replay, replay, "修复");
  file(replay + "/1.ts", "segment");
  file(replay + "-probe.stream", "sample");
  ASSERT_EQ(::mkfifo((run / "Download" / (replay + "-1.fifo")).c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((run / "Download" / (replay + "-2.fifo")).c_str(), 0600), 0);
  download::recoverLeftovers(run.string(), save.string());
  for (const std::string& gone : {replay + "-probe.stream", replay + "-1.fifo", replay + "-2.fifo"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(run / "Download" / gone))) << gone;
  // The segments that arrived stay for a later try.
  EXPECT_EQ(shop_test::readFile(run / "Download" / replay / "1.ts"), "segment");
}

TEST_F(Leftovers, RunningTasksAndUnknownFilesStay) {
  const std::string mine = "1700000000004-444444", unknown = "1700000000005-555555";
  // A task of this very program, which is still running.
  download::TaskJournal(run.string()).add(Kind::Live, mine, "直播");
  file(mine + ".mp4");
  file(unknown + ".mp4");
  // A journal line whose names would lead out of Download/.
  journalDead(Kind::Live, "../escape", "x");
  journalDead(Kind::Live, "1700000000006-666666", "..");
  file("1700000000006-666666.mp4");
  const download::Recovered recovered = download::recoverLeftovers(run.string(), save.string());
  EXPECT_TRUE(recovered.saved.empty());
  EXPECT_TRUE(inDownload(mine + ".mp4"));
  EXPECT_TRUE(inDownload(unknown + ".mp4"));
  EXPECT_TRUE(inDownload("1700000000006-666666.mp4"));
  const auto left = download::TaskJournal(run.string()).entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].taskId, mine);
  download::TaskJournal(run.string()).remove(mine);
  EXPECT_FALSE(fs::exists(run / "Bin" / "tasks.journal"));
}

// A replay is moved as done only when it is as long as its playlist said; one that is shorter, or
// failed before, comes back as a failed task with what it kept, which the next try takes up.
TEST_F(Leftovers, AReplayShorterThanItsPlaylistComesBackAsAFailedTask) {
  const std::string whole = "1700000000011-111111", cut = "1700000000012-222222", failed = "1700000000013-333333",
                    empty = "1700000000014-444444", segmentsOnly = "1700000000015-555555";
  const std::string two = playable(2);
  journalDead(replayEntry(whole, "全", 2));
  file(whole + ".mp4", two);
  // Killed at half of a 4-second replay while its first half was joined.
  journalDead(replayEntry(cut, "半", 4));
  file(cut + ".mp4", two);
  file(cut + "/1.ts", "segment");
  file(cut + "/3.ts", "half");
  file(cut + "/3.ts.aria2", "control");
  file(cut + "f.txt");
  // Default mode that failed: its cut file stays where it is for the user.
  journalDead(replayEntry(failed, "败", 4, true));
  file(failed + ".mp4", two);
  // Failed with nothing kept: nothing to come back for.
  journalDead(replayEntry(empty, "空", 4, true));
  fs::create_directories(run / "Download" / empty);
  // Killed before any join.
  journalDead(replayEntry(segmentsOnly, "段", 4));
  file(segmentsOnly + "/1.ts", "segment");

  util::PlainFrontend frontend(run.string());
  frontend.settings().setSaveDir(save.string());
  download::recoverAtStart(frontend, download::ReturnedRows::Listed);
  EXPECT_EQ(saved("全.mp4"), two);
  EXPECT_FALSE(fs::exists(save / "半.mp4"));
  EXPECT_FALSE(fs::exists(save / "败.mp4"));
  // The segments stay, the join made of them goes; the default mode's file stays.
  EXPECT_FALSE(inDownload(cut + ".mp4"));
  EXPECT_FALSE(inDownload(cut + "f.txt"));
  for (const std::string& kept : {cut + "/1.ts", cut + "/3.ts", cut + "/3.ts.aria2", failed + ".mp4", segmentsOnly + "/1.ts"})
    EXPECT_TRUE(inDownload(kept)) << kept;
  EXPECT_FALSE(inDownload(empty));
  // Each comes back as a failed row that 开始下载 resumes, journaled as this program's.
  util::TaskList& list = frontend.taskList(util::ListKind::Replay);
  ASSERT_EQ(list.rowCount(), 3);
  std::set<std::string> ids;
  for (int row = 0; row < list.rowCount(); ++row) {
    EXPECT_EQ(list.cell(row, util::column::state), util::stateText(util::TaskState::Failed));
    ids.insert(list.cell(row, util::column::taskId));
  }
  EXPECT_EQ(ids, (std::set<std::string>{cut, failed, segmentsOnly}));
  std::set<std::string> journaled;
  for (const auto& entry : download::TaskJournal(run.string()).entries()) {
    EXPECT_TRUE(entry.failed);
    EXPECT_EQ(entry.pid, ::getpid());
    journaled.insert(entry.taskId);
  }
  EXPECT_EQ(journaled, ids);
  const std::string status = frontend.statusText();
  EXPECT_NE(status.find("全.mp4 已移到保存目录"), std::string::npos) << status;
  EXPECT_NE(status.find("没有下载完"), std::string::npos) << status;
  // The next try of the stream takes the task (and what it kept) up.
  EXPECT_EQ(download::replayTaskIdFor(run.string(), replayEntry(cut, "", 0).stream), cut);
  EXPECT_NE(download::replayTaskIdFor(run.string(), "http://127.0.0.1:1/other.m3u8"), cut);
}

// Killed during a batch: a file aria2c had not reported complete is cut, with or without a control
// file beside it, and goes; the folder takes the product's name as before.
TEST_F(Leftovers, AProductFileAria2cHadNotReportedCompleteGoes) {
  const std::string product = "1700000000016-666666";
  download::TaskJournal::Entry entry;
  entry.kind = Kind::Product;
  entry.taskId = product;
  entry.title = "截断";
  entry.done = {"Download/" + product + "/MainImages/1.jpg"};
  journalDead(entry);
  std::string list;
  for (const char* name : {"MainImages/1.jpg", "MainImages/2.jpg", "Videos/1.mp4"})
    list += std::string("http://127.0.0.1:1/") + name + "\r\n dir=Download/" + product + "/" + fs::path(name).parent_path().string() +
            "\r\n out=" + fs::path(name).filename().string() + "\r\n";
  file(product + "/" + product + ".txt", list);
  file(product + "/MainImages/1.jpg", "whole");
  file(product + "/MainImages/2.jpg", "cut, no control file yet");
  const download::Recovered recovered = download::recoverLeftovers(run.string(), save.string());
  EXPECT_TRUE(inDownload("截断/MainImages/1.jpg"));
  EXPECT_FALSE(inDownload("截断/MainImages/2.jpg"));
  EXPECT_EQ(recovered.unfinishedRemoved, 1);
  EXPECT_EQ(download::recoveredText(recovered), "已恢复上次未完成的任务：商品文件夹 截断 已改名（1 个没有下载完的文件已删除）");
}

// A clip cut off by the end of its program is saved under the name it was given, as a recording is.
TEST_F(Leftovers, AClipIsSavedUnderItsName) {
  const std::string named = "1700000000017-777777", unnamed = "1700000000018-888888";
  const std::string one = playable(1);
  journalDead(Kind::Clip, named, "片段.mp4");
  file(named + ".mp4", one);
  journalDead(Kind::Clip, unnamed, unnamed);
  file(unnamed + ".mp4", one);
  const download::Recovered recovered = download::recoverLeftovers(run.string(), save.string());
  EXPECT_EQ(saved("片段.mp4"), one);
  EXPECT_FALSE(inDownload(named + ".mp4"));
  EXPECT_TRUE(inDownload(unnamed + ".mp4"));
  EXPECT_EQ(download::recoveredText(recovered), "已恢复上次未完成的任务：片段.mp4 已移到保存目录");
}

}  // namespace
