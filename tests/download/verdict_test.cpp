// The check every produced file passes before it is called saved: real media made by ffmpeg and
// read by ffprobe, broken in the ways downloads and recordings break.

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/processrunner.h"
#include "download/verdict.h"
#include "tests/support/cachedmedia.h"

namespace fs = std::filesystem;
using download::Failure;

namespace {

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// One run directory for the suite, with Bin/ffmpeg linked as the build lays it out, and the media
// the cases judge, made once.
class Verdict : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/fetchora-verdict-XXXXXX";
    root_ = new fs::path(::mkdtemp(pattern));
    fs::create_directories(*root_ / "Bin");
    fs::create_symlink(fs::path(FETCHORA_DIST_DIR) / "Bin" / "ffmpeg", *root_ / "Bin" / "ffmpeg");
    const std::vector<std::string> both = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f",
                                           "lavfi", "-i", "sine=duration=2", "-c:v", "libx264", "-preset",
                                           "ultrafast", "-c:a", "aac"};
    make("both.mp4", both);
    make("short.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=0.2", "-c:v", "libx264",
                       "-preset", "ultrafast"});
    make("tone.mp3", {"-f", "lavfi", "-i", "sine=duration=2"});
    make("fragmented.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-c:v", "libx264",
                            "-preset", "ultrafast", "-g", "25", "-movflags",
                            "+frag_keyframe+empty_moov+default_base_moof"});
    make("stream.ts", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-c:v", "libx264",
                       "-preset", "ultrafast", "-g", "25", "-f", "mpegts"});
    const std::string whole = readAll(*root_ / "both.mp4");
    // The first bytes of an MP4 whose writer died before its index: no moov atom.
    writeAll(*root_ / "noindex.mp4", whole.substr(0, 48));
    // A fragmented MP4 and a transport stream cut in the middle, as a kill or a crash leaves them.
    const std::string fragmented = readAll(*root_ / "fragmented.mp4");
    writeAll(*root_ / "fragmented-cut.mp4", fragmented.substr(0, fragmented.size() * 3 / 4));
    const std::string ts = readAll(*root_ / "stream.ts");
    writeAll(*root_ / "stream-cut.ts", ts.substr(0, ts.size() / 2 / 188 * 188));
    writeAll(*root_ / "empty.mp4", "");
    // Two of the four seconds of a transport stream gone from its middle, as a segment that came
    // short leaves them; and a file whose sound ends two seconds before its picture.
    make("both.ts", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-f", "lavfi", "-i",
                     "sine=duration=4", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f",
                     "mpegts"});
    const std::string transport = readAll(*root_ / "both.ts");
    const std::size_t quarter = transport.size() / 4 / 188 * 188;
    writeAll(*root_ / "holed.ts", transport.substr(0, quarter) + transport.substr(3 * quarter));
    make("short-sound.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-f", "lavfi", "-i",
                             "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
    // A cut whose start lies past the end of its source: ffmpeg copies the last key frame's group
    // and an edit list that shows none of it, so the streams state seconds and the file plays none.
    make("past-end.mp4", {"-ss", "3", "-i", cached("both.mp4", both).string(), "-c", "copy"});
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*root_, ec);
    delete root_;
  }

  // The file name that ffmpeg made from args, once per build; empty when it failed.
  static fs::path cached(const std::string& name, std::vector<std::string> args) {
    args.push_back("OUT/" + name);
    const fs::path made = testing_support::cachedMedia(args);
    return made.empty() ? made : made / name;
  }
  // The suite judges copies of its own.
  static void make(const std::string& name, const std::vector<std::string>& args) {
    const fs::path made = cached(name, args);
    ASSERT_FALSE(made.empty()) << name;
    fs::copy_file(made, *root_ / name);
  }

  static std::string run() { return root_->string(); }
  static inline fs::path* root_ = nullptr;
};

// A number as the reasons write it: one decimal at most.
std::string shortText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.13g", std::round(value * 10) / 10);
  return text;
}

download::ToolEnd ended(int status, bool interrupted = false) {
  download::ToolEnd tool("ffmpeg");
  tool.setExit(status);
  if (interrupted) tool.setInterrupted();
  return tool;
}

TEST_F(Verdict, MediaFiles) {
  struct Case {
    const char* file;
    download::MediaWanted wanted;
    Failure failure;
    double minSeconds;  // the duration read must be at least this
  };
  const download::MediaWanted both{true, true, 0.5};
  const download::MediaWanted video{true, false, 0.5};
  const download::MediaWanted audio{false, true, 0.5};
  const std::vector<Case> cases = {
      {"both.mp4", both, Failure::None, 1.9},
      {"both.mp4", video, Failure::None, 1.9},
      {"tone.mp3", audio, Failure::None, 1.9},
      {"tone.mp3", both, Failure::MissingStream, 0},
      {"short.mp4", video, Failure::CutShort, 0},
      {"noindex.mp4", video, Failure::Unreadable, 0},
      {"empty.mp4", video, Failure::NoData, 0},
      {"missing.mp4", video, Failure::NoData, 0},
      {"fragmented.mp4", video, Failure::None, 3.9},
      // What arrived before the cut still counts, and its length is read from the packets.
      {"fragmented-cut.mp4", video, Failure::None, 1.5},
      {"stream-cut.ts", video, Failure::None, 1.0},
      {"past-end.mp4", both, Failure::CutShort, 0},
  };
  for (const Case& c : cases) {
    const download::Verdict verdict = download::judgeMedia(run(), (*root_ / c.file).string(), c.wanted, ended(0));
    EXPECT_EQ(verdict.failure, c.failure) << c.file << ": " << verdict.reason();
    EXPECT_GE(verdict.seconds, c.minSeconds) << c.file;
  }
}

TEST_F(Verdict, AHoleInsideOrStreamsOfDifferentLengthsAreNamedWithTheirTime) {
  const download::MediaWanted both{true, true, 0.5};
  const download::Verdict holed = download::judgeMedia(run(), "holed.ts", both, ended(0));
  ASSERT_EQ(holed.failure, Failure::Hole) << holed.reason();
  EXPECT_NEAR(holed.holeAt, 1.0, 0.5);
  EXPECT_NEAR(holed.holeSeconds, 2.0, 0.5);
  EXPECT_EQ(holed.reason(), "文件不完整：第 " + shortText(holed.holeAt) + " 秒处缺少 " + shortText(holed.holeSeconds) + " 秒");
  const download::Verdict shortSound = download::judgeMedia(run(), "short-sound.mp4", both, ended(0));
  ASSERT_EQ(shortSound.failure, Failure::Hole) << shortSound.reason();
  EXPECT_NEAR(shortSound.holeAt, 2.0, 0.2);
  EXPECT_NEAR(shortSound.holeSeconds, 2.0, 0.2);

  // A live recording's outage is no fault of its file: at a join it names, or wherever it expects them.
  download::MediaWanted atJoin = both;
  atJoin.joins = {holed.holeAt + 0.5};
  EXPECT_TRUE(download::judgeMedia(run(), "holed.ts", atJoin, ended(0)).saved());
  atJoin.joins = {holed.holeAt + 2};
  EXPECT_EQ(download::judgeMedia(run(), "holed.ts", atJoin, ended(0)).failure, Failure::Hole);
  download::MediaWanted outages = both;
  outages.holesExpected = true;
  EXPECT_TRUE(download::judgeMedia(run(), "holed.ts", outages, ended(0)).saved());
  EXPECT_EQ(download::judgeMedia(run(), "short-sound.mp4", outages, ended(0)).failure, Failure::Hole);
  // The whole files' packets follow each other closely.
  for (const char* whole : {"both.mp4", "both.ts", "fragmented.mp4"})
    EXPECT_TRUE(download::probeMedia(run(), whole).gaps.empty()) << whole;
}

TEST_F(Verdict, ToolExitDecidesOverAWholeFile) {
  struct Case {
    int status;
    bool interrupted;
    bool saved;
  };
  for (const Case c : {Case{0, false, true}, Case{1, false, false}, Case{255, false, false}, Case{255, true, true},
                       Case{130, true, true}, Case{137, true, false}}) {
    const download::Verdict verdict =
        download::judgeMedia(run(), "both.mp4", {true, true, 0.5}, ended(c.status, c.interrupted));
    EXPECT_EQ(verdict.saved(), c.saved) << c.status << (c.interrupted ? " interrupted" : "");
    if (!c.saved) {
      EXPECT_EQ(verdict.reason(), "ffmpeg 退出码 " + std::to_string(c.status));
    }
  }
  download::ToolEnd neverRan("ffmpeg");
  EXPECT_EQ(download::judgeMedia(run(), "both.mp4", {}, neverRan).failure, Failure::ToolExit);
}

// What the caller knows beyond the tool's words decides as the tool's own end would: an exit that
// does not count, an input cut before the job's end, a write of the caller's own that the disk
// refused, and a length the job asked for.
TEST_F(Verdict, WhatTheCallerKnowsIsAnInputOfTheJudge) {
  struct Case {
    const char* what;
    const char* file;
    int status;
    download::EndKnown known;
    std::optional<double> askedSeconds;
    Failure failure;
  };
  const auto known = [](bool exitIrrelevant, bool inputCut, bool diskFull) {
    download::EndKnown k;
    k.exitIrrelevant = exitIrrelevant;
    k.inputCut = inputCut;
    k.diskFull = diskFull;
    return k;
  };
  const std::vector<Case> cases = {
      {"an exit that does not count", "both.mp4", 1, known(true, false, false), {}, Failure::None},
      {"an exit that counts", "both.mp4", 1, known(false, false, false), {}, Failure::ToolExit},
      {"no exit that counts, a broken file", "noindex.mp4", 1, known(true, false, false), {}, Failure::Unreadable},
      {"an input cut before its end", "both.mp4", 0, known(false, true, false), {}, Failure::CutShort},
      {"a tool that failed before a cut input", "both.mp4", 1, known(false, true, false), {}, Failure::ToolExit},
      {"the caller's write refused, no file", "missing.mp4", 0, known(false, false, true), {}, Failure::DiskFull},
      {"the caller's write refused, a whole file", "both.mp4", 0, known(false, false, true), {}, Failure::DiskFull},
      {"the length asked for, within a second", "both.mp4", 0, {}, 2.9, Failure::None},
      {"longer than the file by more", "both.mp4", 0, {}, 3.5, Failure::CutShort},
  };
  for (const Case& c : cases) {
    download::MediaWanted wanted{true, true, 0.5};
    wanted.askedSeconds = c.askedSeconds;
    const download::Verdict verdict = download::judgeMedia(run(), c.file, wanted, ended(c.status), c.known);
    EXPECT_EQ(verdict.failure, c.failure) << c.what << ": " << verdict.reason();
  }
}

// The verdicts that need no file say their reason as the judged ones do.
TEST(VerdictWithoutFile, NamedVerdictsSayTheirReason) {
  download::ToolEnd aria2c("aria2c");
  aria2c.setExit(3);
  download::ToolEnd full("aria2c");
  full.feed("Error: No space left on device\n");
  full.setExit(9);
  const std::vector<std::pair<download::Verdict, std::string>> cases = {
      {download::Verdict::nothingArrived(), "没有收到数据"},
      {download::Verdict::beyondInput(), "文件不完整"},
      {download::Verdict::diskFull(), "磁盘空间不足"},
      {download::Verdict::unreadable(), "文件无法读取"},
      {download::Verdict::nothingListed(), "没有分段"},
      {download::Verdict::toolFailed(aria2c), "aria2c 退出码 3"},
      {download::Verdict::toolFailed(aria2c, true), "磁盘空间不足"},
      {download::Verdict::toolFailed(full), "磁盘空间不足"},
      {download::Verdict::toolFailed(download::ToolEnd("ffmpeg")), "ffmpeg 退出码 -1"},
      {download::Verdict::piecesMissing(2, 40, "http://127.0.0.1/7.ts"), "分段未能下载（2 / 40）：http://127.0.0.1/7.ts"},
      {download::Verdict::undecryptable("http://127.0.0.1/3.ts"), "分段无法解密：http://127.0.0.1/3.ts"},
  };
  for (const auto& [verdict, reason] : cases) {
    EXPECT_FALSE(verdict.saved()) << reason;
    EXPECT_EQ(verdict.reason(), reason);
  }
}

TEST(ToolEnd, ASignalThatEndedTheToolIsSeenInItsWordsOrItsExit) {
  struct Case {
    std::vector<std::string> pieces;
    int status;
    bool signalled;
  };
  const std::vector<Case> cases = {
      {{"frame=  50 time=00:00:02.00 bitrate=1\n", "Exiting normally, received signal 2.\n"}, 255, true},
      {{"[NOTICE] Shutdown sequence commencing...", " Press Ctrl-C again for emergency shutdown.\n"}, 7, true},
      {{"Exiting normally, rec", "eived signal 15.\n"}, 255, true},
      {{}, 128 + SIGINT, true},
      {{}, 128 + SIGTERM, true},
      {{"Conversion failed!\n"}, 1, false},
      {{}, 128 + SIGKILL, false},
      {{}, 0, false},
  };
  for (const Case& c : cases) {
    download::ToolEnd tool("ffmpeg");
    for (const std::string& piece : c.pieces) tool.feed(piece);
    tool.setExit(c.status);
    EXPECT_EQ(tool.signalled(), c.signalled) << c.status << (c.pieces.empty() ? "" : ": " + c.pieces.back());
  }
}

TEST_F(Verdict, DiskFullIsSeenInOutputSplitAcrossPieces) {
  download::ToolEnd tool("ffmpeg");
  tool.feed("av_interleaved_write_frame(): No space le");
  tool.feed("ft on device\nError writing trailer\n");
  tool.setExit(1);
  EXPECT_TRUE(tool.reportedDiskFull());
  const download::Verdict verdict = download::judgeMedia(run(), "noindex.mp4", {true, false, 0.5}, tool);
  EXPECT_EQ(verdict.failure, Failure::DiskFull);
  EXPECT_EQ(verdict.reason(), "磁盘空间不足");
}

TEST_F(Verdict, ProductFiles) {
  struct Case {
    const char* file;
    std::string bytes;  // none: no file at all
    bool controlFile;   // aria2c's PATH.aria2 beside it
    Failure failure;
  };
  const std::string noise = "\x13\x37 some bytes of nothing known";
  const std::vector<Case> cases = {
      {"jpeg.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10) + noise, false, Failure::None},
      {"png.jpg", std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16) + noise, false, Failure::None},
      {"gif.gif", "GIF89a" + noise, false, Failure::None},
      {"webp.jpg", std::string("RIFF\xB0\x02\x00\x00WEBPVP8 ", 16) + noise, false, Failure::None},
      {"avif.jpg", std::string("\x00\x00\x00\x1C", 4) + "ftypavif" + noise, false, Failure::None},
      {"heic.jpg", std::string("\x00\x00\x00\x18", 4) + "ftypheic" + noise, false, Failure::None},
      {"mp4.mp4", std::string("\x00\x00\x00\x20", 4) + "ftypisom" + noise, false, Failure::None},
      {"mov.mp4", std::string("\x00\x00\x00\x08", 4) + "wide" + noise, false, Failure::None},
      {"page.jpg", "<!DOCTYPE html><html><body>404</body></html>", false, Failure::WebPage},
      {"spaced.jpg", "\xEF\xBB\xBF\r\n  <html>error</html>", false, Failure::WebPage},
      {"answer.mp4", "{\"error_code\":54001,\"error_msg\":\"forbidden\"}", false, Failure::WebPage},
      {"list.jpg", "[]", false, Failure::WebPage},
      {"noise.jpg", noise, false, Failure::NotMedia},
      {"tiny.jpg", "\xFF", false, Failure::NotMedia},
      {"partial.mp4", std::string("\x00\x00\x00\x20", 4) + "ftypisom", true, Failure::CutShort},
      {"empty.jpg", "", false, Failure::NoData},
      {"nothing.jpg", {}, false, Failure::NoData},
  };
  for (const Case& c : cases) {
    const fs::path path = *root_ / "product" / c.file;
    fs::create_directories(path.parent_path());
    if (std::string(c.file) != "nothing.jpg") writeAll(path, c.bytes);
    if (c.controlFile) writeAll(path.string() + ".aria2", "control");
    const download::Verdict verdict = download::judgeProductFile(path.string());
    EXPECT_EQ(verdict.failure, c.failure) << c.file << ": " << verdict.reason();
  }
  // The aria2c that fetched them said the disk was full: that names the cut file's failure, and
  // leaves the whole and the empty ones as they are.
  download::ToolEnd full("aria2c");
  full.feed("[ERROR] CUID#7 - Download aborted. errorCode=9 No space left on device\n");
  full.setExit(9);
  EXPECT_EQ(download::judgeProductFile((*root_ / "product" / "partial.mp4").string(), full).failure, Failure::DiskFull);
  EXPECT_EQ(download::judgeProductFile((*root_ / "product" / "jpeg.jpg").string(), full).failure, Failure::None);
  EXPECT_EQ(download::judgeProductFile((*root_ / "product" / "page.jpg").string(), full).failure, Failure::WebPage);
  EXPECT_EQ(download::Verdict{Failure::WebPage}.reason(), "不是图片或视频（服务器返回了网页）");
}

}  // namespace
