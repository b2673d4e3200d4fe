// The clip assistant's cut: its command pieces, progress texts and sources, and whole cuts with the
// real ffmpeg from a local HLS stream and from a file in Download/.

#include "clip/clipper.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "clip/scrambler.h"
#include "tests/clip/mediafixture.h"
#include "tests/support/smalldisk.h"
#include "tests/support/wait.h"
#include "tests/util/localserver.h"
#include "util/plainfrontend.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Each expected command is built as ffmpeg's path, then the row's middle, then the output path,
// and must match argument by argument. A time of 00:00:00, even with blanks around it, sets no
// bound, so neither -ss nor -to appears. Any bound given stands before -i.
TEST(CutArguments, FollowTheBoxes) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    bool video;
    bool audio;
    Args middle;  // between ffmpeg and the output path
    // Only audio without video gives .mp3. With neither box ticked the extension is still .mp4,
    // and the command then carries no codec choice.
    const char* extension;
  };
  const Case cases[] = {
      {"whole source, both kept", "00:00:00", " 00:00:00 ", true, true,
       {"-i", "SRC", "-c", "copy", "-y", "-threads", "4"}, ".mp4"},
      {"trimmed times before the input", "  00:01:00 ", "00:02:30", true, true,
       {"-ss", "00:01:00", "-to", "00:02:30", "-i", "SRC", "-c", "copy", "-y", "-threads", "4"}, ".mp4"},
      {"start only", "5", "00:00:00", true, false, {"-ss", "5", "-i", "SRC", "-c:v", "copy", "-threads", "4"}, ".mp4"},
      {"end only, audio only", "00:00:00", "1:00", false, true, {"-to", "1:00", "-i", "SRC", "-threads", "4"}, ".mp3"},
      {"neither kept", "00:00:00", "00:00:00", false, false, {"-i", "SRC", "-threads", "4"}, ".mp4"},
  };
  for (const Case& c : cases) {
    Args expected{"/run/Bin/ffmpeg"};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.push_back("/run/Download/N");
    EXPECT_EQ(clip::cutArguments("/run", "SRC", c.from, c.to, c.video, c.audio, "/run/Download/N"), expected)
        << c.name;
    EXPECT_EQ(clip::outputExtension(c.video, c.audio), c.extension) << c.name;
  }
  // A web source that stops sending ends the cut after the read timeout instead of holding it.
  EXPECT_EQ(clip::cutArguments("/run", "http://127.0.0.1:9/a.m3u8", "5", "00:00:00", true, true, "/run/Download/N"),
            (Args{"/run/Bin/ffmpeg", "-ss", "5", "-rw_timeout", "10000000", "-i", "http://127.0.0.1:9/a.m3u8", "-c",
                  "copy", "-y", "-threads", "4", "/run/Download/N"}));
}

// The text wanted is what stands between "time=" and "bitrate=", with blanks trimmed off. Both
// markers are needed and something must stand between them, otherwise there is no progress text
// and the result is nullopt.
TEST(CutProgress, ReadsTheProcessedTime) {
  struct Case {
    std::string piece;
    std::optional<std::string> text;
  };
  // In the row with two "\r\n" breaks the piece splits into size=1, size=2 and size=3 lines. The
  // middle one is read, and " 00:00:02.00  " is trimmed to "00:00:02.00".
  const Case cases[] = {
      {"frame=  120 fps=0.0 q=-1.0 size=  256kB time=00:01:07.52 bitrate= 294.8kbits/s speed=12x\r",
       "00:01:07.52"},
      {"\r", std::nullopt},
      {"   \n  ", std::nullopt},
      {"[hls @ 0x1] Opening 'http://127.0.0.1/a.ts' for reading\n", std::nullopt},
      // A piece read whole: ffmpeg's lines end in "\n" here.
      {"frame=250 time=00:00:10.00 bitrate= 1kbits/s\nvideo:258kB audio:96kB\n", "00:00:10.00"},
      // Across a "\r\n" only the second line counts.
      {"size=1 time=00:00:01.00 bitrate=1\r\nsize=2 time= 00:00:02.00  bitrate=2\r\nsize=3 time=3 bitrate=3",
       "00:00:02.00"},
      {"done\r\nvideo:1kB\r\n", std::nullopt},
      {"time=00:00:04.00 without the closing marker", std::nullopt},
      {"time= bitrate=", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clip::cutProgress(c.piece), c.text) << c.piece;
}

// A run directory with the real ffmpeg, Download/ holding a source file, and a save folder apart.
class ClipRun : public ::testing::Test {
protected:
  // Making and serving the media is slow, so it happens once for all tests of this fixture. SetUp
  // checks the outcome before each test, because a failure here is only recorded in made and in
  // the port.
  static void SetUpTestSuite() { media_ = new cliptest::SuiteMedia("fetchora-clip-media"); }
  static void TearDownTestSuite() { delete media_; }

  // Builds a fresh tree for each test. A fatal assertion here keeps the test body from running, so
  // a test may rely on the media, the server and the folders being there.
  void SetUp() override {
    ASSERT_TRUE(media_->made);
    ASSERT_NE(media_->server->port(), 0);
    // The process id and the test name keep tests that run at the same time in different folders.
    // The removal that follows clears what an earlier run with the same id may have left.
    base_ = fs::temp_directory_path() / ("fetchora-clip-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    // The blank in the folder name is deliberate cover: the paths to ffmpeg, to the source and to
    // the output all carry it through the cut.
    run_ = base_ / "run dir";
    save_ = base_ / "save";
    fs::create_directories(run_ / "Bin");
    fs::create_directories(run_ / "Download" / "sub");
    fs::create_directories(save_);
    fs::create_symlink(std::string(FETCHORA_DIST_DIR) + "/Bin/ffmpeg", run_ / "Bin" / "ffmpeg");
    // The source has to be a real file below Download/. A symlink to the shared media would lead
    // out of Download/, and such a source is refused.
    fs::copy_file(media_->dir / "source.mp4", run_ / "Download" / "sub" / "source.mp4");
    frontend_ = std::make_unique<util::PlainFrontend>(run_.string());
  }
  void TearDown() override { fs::remove_all(base_); }

  // Records what the cut tells the page, in order. Nothing clears it between cuts, so a test that
  // cuts several times assigns a new View before each one; otherwise the counts in expectEnded
  // would add up.
  struct View : clip::CutView {
    std::vector<std::string> infos;
    std::vector<bool> enabled;
    int resets = 0;
    void setCutInfo(const std::string& text) override { infos.push_back(text); }
    void setCutEnabled(bool on) override { enabled.push_back(on); }
    void resetBoxes() override { ++resets; }
  };

  // The request comes by value so that the save folder can be filled in. A test that sets saveDir
  // itself keeps its own, and the default lies in the test's tree, so no cut writes to a folder of
  // the user.
  clip::CutResult cut(clip::CutRequest request) {
    if (!request.saveDir) request.saveDir = save_.string();
    return clip::runCut(request, *frontend_, view_);
  }
  std::string hls() const { return media_->server->url("hls/index.m3u8"); }
  std::string localFile() const { return (run_ / "Download" / "sub" / "source.mp4").string(); }
  // The files of Download/ other than the source.
  std::vector<std::string> leftInDownload() const {
    std::vector<std::string> names;
    // Looks at the top level only and skips sub as a whole. The order of a directory listing is
    // not fixed, so a comparison with a list is sound only while at most one name is expected.
    for (const auto& entry : fs::directory_iterator(run_ / "Download"))
      if (entry.path().filename() != "sub") names.push_back(entry.path().filename().string());
    return names;
  }
  // Every cut, good or failed, ends the same way.
  void expectEnded() const {
    // The controls go off once and come back on once; a second pair, or a missing "on", fails
    // here. The method therefore fits exactly one cut per view and frontend, and not a cut refused
    // before it starts.
    EXPECT_EQ(view_.enabled, (std::vector<bool>{false, true}));
    EXPECT_EQ(view_.resets, 1);
    EXPECT_EQ(frontend_->notices(), 1);
    // Fatal, because front() and back() on an empty vector are undefined.
    ASSERT_FALSE(frontend_->statusTexts().empty());
    EXPECT_EQ(frontend_->statusTexts().front(), clip::workingText);
    ASSERT_FALSE(view_.infos.empty());
    // A failed or stopped cut ends on its reason, a good one on the closing text.
    const std::string& last = view_.infos.back();
    // A search with rfind from position 0 can match only at the start, so this asks whether the
    // label begins with either text.
    const bool failed = last.rfind(clip::failedPrefix, 0) == 0 || last.rfind(clip::stoppedText, 0) == 0;
    // A cut without a save name leaves a progress time such as 00:00:20.00 as its last label. That
    // begins with neither text, so the closing status is expected.
    EXPECT_EQ(frontend_->statusTexts().back(), failed ? last : clip::finishedText);
    EXPECT_EQ(view_.infos.front(), clip::preparingText);
  }

  // Shared by all tests of the fixture. A test may put files of its own beside the playlist, as
  // holed.m3u8 and half3.ts do, but must leave the existing ones alone, because other tests read
  // them.
  static cliptest::SuiteMedia* media_;
  fs::path base_, run_, save_;
  std::unique_ptr<util::PlainFrontend> frontend_;
  View view_;
};

cliptest::SuiteMedia* ClipRun::media_ = nullptr;

// Runs the same cut over both kinds of source. Blanks around the times and the name must not
// matter: " stream " has to end as stream.mp4 in the save folder.
TEST_F(ClipRun, TenSecondsOutOfAStreamAndAFile) {
  for (const bool fromStream : {true, false}) {
    SCOPED_TRACE(fromStream ? "HLS" : "file");
    // Only the view is renewed here. The frontend goes on collecting through both rounds, so the
    // statuses read after the loop end with those of the file cut.
    view_ = View();
    const std::string name = fromStream ? "stream" : "file";
    const auto result = cut({.source = fromStream ? hls() : localFile(), .from = " 00:00:05", .to = "00:00:15 ",
                             .saveName = " " + name + " "});
    ASSERT_EQ(result.outcome, clip::CutOutcome::Done);
    EXPECT_EQ(result.path, (save_ / (name + ".mp4")).string());
    // Copied video can begin only at a key frame. These lie 0.4 s apart in the source, so a cut
    // from 5 to 15 s comes within half a second of 10 s.
    EXPECT_NEAR(cliptest::durationOf(result.path), 10.0, 0.5);
    EXPECT_EQ(cliptest::streamKinds(result.path), (std::vector<std::string>{"video", "audio"}));
    EXPECT_EQ(view_.infos.back(), clip::savedText + result.path);
    EXPECT_TRUE(leftInDownload().empty());
  }
  // Between the preparing and the closing text the label followed ffmpeg's processed time.
  EXPECT_TRUE(std::regex_match(view_.infos[view_.infos.size() - 2], std::regex(R"(\d\d:\d\d:\d\d\.\d\d)")))
      << view_.infos[view_.infos.size() - 2];
  const auto statuses = frontend_->statusTexts();
  // The closing text is the last status, so the saved path is the one before it.
  EXPECT_EQ(statuses[statuses.size() - 2], clip::savedText + (save_ / "file.mp4").string());
}

// The save folder is set by cut(), yet without a name the clip is not moved there. It keeps its
// generated name: 13 digits, a dash, 6 digits and the extension.
TEST_F(ClipRun, WholeSourceStaysInDownloadWithoutASaveName) {
  const auto result = cut({.source = hls()});
  ASSERT_EQ(result.outcome, clip::CutOutcome::Done);
  EXPECT_EQ(fs::path(result.path).parent_path(), run_ / "Download");
  EXPECT_TRUE(std::regex_match(fs::path(result.path).filename().string(), std::regex(R"(\d{13}-\d{6}\.mp4)")))
      << result.path;
  EXPECT_NEAR(cliptest::durationOf(result.path), cliptest::sourceSeconds, 0.5);
  // The label keeps the last progress text.
  EXPECT_TRUE(std::regex_match(view_.infos.back(), std::regex(R"(\d\d:\d\d:\d\d\.\d\d)"))) << view_.infos.back();
  expectEnded();
}

TEST_F(ClipRun, AudioOnlyGivesAnMp3AndATakenNameANumber) {
  // Takes the wished name with a file of four bytes. The size check at the end shows that the cut
  // left it untouched and took "abc (1).mp3" instead.
  std::ofstream(save_ / "abc.mp3") << "kept";
  const auto result = cut({.source = localFile(), .from = "00:00:02", .to = "00:00:06", .video = false,
                           .saveName = "abc"});
  ASSERT_EQ(result.outcome, clip::CutOutcome::Done);
  EXPECT_EQ(result.path, (save_ / "abc (1).mp3").string());
  EXPECT_EQ(cliptest::streamKinds(result.path), (std::vector<std::string>{"audio"}));
  // Seconds 2 to 6 make 4. No "-c copy" is passed for audio alone, so the sound is encoded anew
  // for the MP3.
  EXPECT_NEAR(cliptest::durationOf(result.path), 4.0, 0.5);
  EXPECT_EQ(fs::file_size(save_ / "abc.mp3"), 4u);
  expectEnded();
}

TEST_F(ClipRun, SaveNameIsOneFileNameInTheSaveFolder) {
  const auto result = cut({.source = localFile(), .to = "00:00:01", .saveName = "../../up/x"});
  ASSERT_EQ(result.outcome, clip::CutOutcome::Done);
  EXPECT_EQ(fs::path(result.path).parent_path(), save_);
  // Each slash becomes an underscore and the dots stay, so "../../up/x" turns into the single name
  // ".._.._up_x" before the extension is added.
  EXPECT_EQ(fs::path(result.path).filename(), ".._.._up_x.mp4");
  // Taken as a path from the save folder, the two steps up would reach the parent of base_, so
  // that is where a stray "up" would show.
  EXPECT_FALSE(fs::exists(base_.parent_path() / "up"));
}

TEST_F(ClipRun, ScrambledAddressCutsLikeThePlainOne) {
  // The scrambled form stands in for the address in the source field. The blanks added around it
  // below must be trimmed before its prefix is looked for.
  const std::string scrambled = clip::scrambleText(hls(), clip::Scramble::Hide);
  ASSERT_EQ(scrambled.rfind("quorvel_", 0), 0u);
  const auto result = cut({.source = "  " + scrambled + " ", .from = "00:00:05", .to = "00:00:15", .saveName = "s"});
  ASSERT_EQ(result.outcome, clip::CutOutcome::Done);
  EXPECT_NEAR(cliptest::durationOf(result.path), 10.0, 0.5);
  expectEnded();
}

TEST_F(ClipRun, FailedCutsSaySoAndStillReset) {
  std::string wrongTag = clip::scrambleText(hls(), clip::Scramble::Hide);
  // Swaps the last character for a different one whatever it was: A becomes B, anything else
  // becomes A. The result is then never the genuine text by chance.
  wrongTag.back() = wrongTag.back() == 'A' ? 'B' : 'A';
  fs::create_directories(base_ / "elsewhere");
  // A copy of the playable source is used, so a refusal can come only from where the file lies and
  // not from what it holds.
  fs::copy_file(localFile(), base_ / "elsewhere" / "outside.mp4");
  fs::create_symlink(base_ / "elsewhere" / "outside.mp4", run_ / "Download" / "link.mp4");
  struct Case {
    const char* name;
    clip::CutRequest request;
    const char* label;
  };
  // Relative sources start at the run directory: "Download/../../elsewhere/outside.mp4" climbs
  // from Download/ to base_ and names a file that does exist. The stream start of 20 equals the
  // length of the source, so not even a clip of zero length may pass for a success.
  const Case cases[] = {
      {"end before start", {.source = localFile(), .from = "00:00:08", .to = "00:00:02", .saveName = "x"},
       clip::failedText},
      {"start past the end", {.source = localFile(), .from = "00:05:00", .saveName = "x"}, clip::failedText},
      // ffmpeg ignores such a start on HLS and would copy the whole stream.
      {"start past the end of a stream", {.source = hls(), .from = "00:05:00", .saveName = "x"}, clip::failedText},
      {"start at the end of a stream", {.source = hls(), .from = "20", .saveName = "x"}, clip::failedText},
      {"missing stream", {.source = media_->server->url("hls/missing.m3u8"), .saveName = "x"}, clip::failedText},
      {"wrong tag", {.source = wrongTag, .saveName = "x"}, clip::refusedText},
      {"file outside Download", {.source = (base_ / "elsewhere" / "outside.mp4").string()}, clip::refusedText},
      {"link out of Download", {.source = "Download/link.mp4"}, clip::refusedText},
      {"climbing out of Download", {.source = "Download/../../elsewhere/outside.mp4"}, clip::refusedText},
      {"another scheme", {.source = "file:///etc/hostname"}, clip::refusedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_ = View();
    // A new frontend for each row, since expectEnded wants exactly one notice and looks at the
    // first and last status of a single cut.
    frontend_ = std::make_unique<util::PlainFrontend>(run_.string());
    const auto result = cut(c.request);
    EXPECT_EQ(result.outcome, clip::CutOutcome::Failed);
    EXPECT_EQ(view_.infos.back(), c.label);
    for (const std::string& text : frontend_->statusTexts()) EXPECT_EQ(text.find(clip::savedText), std::string::npos);
    // The link made above lies in Download/ through all rows. It must be the only entry left,
    // which shows that no partial output stays behind.
    EXPECT_EQ(leftInDownload(), (std::vector<std::string>{"link.mp4"}));
    EXPECT_TRUE(fs::is_empty(save_));
    expectEnded();
  }
}

// A source that loses a piece on the way (one segment of its playlist is gone): the clip plays but
// is not whole, so it is kept for the user in Download/ under the name the user chose.
TEST_F(ClipRun, AClipKeptAfterAFailureTakesTheChosenName) {
  std::ifstream in(media_->dir / "hls" / "index.m3u8");
  std::string playlist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Segments are numbered from 0, so this is the fourth of the two-second pieces, in the middle of
  // the stream with good ones on both sides.
  const std::size_t segment = playlist.find("index3.ts");
  ASSERT_NE(segment, std::string::npos) << playlist;
  // The nine characters of "index3.ts" give way to a name that no file has. Only the new playlist
  // changes, and the segment itself stays for the other tests.
  playlist.replace(segment, 9, "gone3.ts");
  // The unnamed stream is destroyed at the end of the statement, which writes the playlist out
  // before the cut asks the server for it.
  std::ofstream(media_->dir / "hls" / "holed.m3u8") << playlist;

  const auto result = cut({.source = media_->server->url("hls/holed.m3u8"), .saveName = "留下"});

  EXPECT_EQ(result.outcome, clip::CutOutcome::Failed);
  EXPECT_EQ(result.path, (run_ / "Download" / "留下.mp4").string());
  EXPECT_TRUE(fs::exists(result.path));
  // Only the start and the part with the path are compared, because the words between them may
  // tell what the clip lacks.
  EXPECT_EQ(view_.infos.back().rfind("剪辑失败", 0), 0u) << view_.infos.back();
  EXPECT_NE(view_.infos.back().find("，文件留在：" + result.path), std::string::npos) << view_.infos.back();
  EXPECT_TRUE(fs::is_empty(save_));
  expectEnded();
}

// A segment that comes short but whole by its Content-Length: half its bytes, a matching length.
// The clip of that stretch is not whole, and the label says where it misses what.
TEST_F(ClipRun, AHalfSegmentIsAHoleTheLabelNamesWithItsTime) {
  const auto readAll = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string segment = readAll(media_->dir / "hls" / "index3.ts");
  // MPEG-TS consists of packets of 188 bytes, and integer division rounds the half down to whole
  // ones. A segment of 100000 bytes would give 50000, then 265 packets, then 49820 bytes. The file
  // thus ends cleanly and the loss shows only as missing time.
  std::ofstream(media_->dir / "hls" / "half3.ts", std::ios::binary) << segment.substr(0, segment.size() / 2 / 188 * 188);
  std::string playlist = readAll(media_->dir / "hls" / "index.m3u8");
  playlist.replace(playlist.find("index3.ts"), 9, "half3.ts");
  std::ofstream(media_->dir / "hls" / "half.m3u8") << playlist;

  // The fourth segment covers seconds 6 to 8 of the source: 4 to 6 of a clip from 2 s on.
  const auto result = cut({.source = media_->server->url("hls/half.m3u8"), .from = "00:00:02", .to = "00:00:12",
                           .saveName = "半段"});
  EXPECT_EQ(result.outcome, clip::CutOutcome::Failed);
  std::smatch hole;
  const std::string label = view_.infos.back();
  ASSERT_TRUE(std::regex_search(label, hole, std::regex("^剪辑失败，文件不完整：第 ([0-9.]+) 秒处缺少 ([0-9.]+) 秒")))
      << label;
  EXPECT_GE(std::stod(hole[1]), 4.0) << label;
  EXPECT_LE(std::stod(hole[1]), 6.0) << label;
  // Half the bytes of a two-second segment hold roughly one second, so the gap must be clearly
  // longer than the small jitter between timestamps.
  EXPECT_GT(std::stod(hole[2]), 0.5) << label;
  EXPECT_TRUE(fs::is_empty(save_));
  expectEnded();
}

// A clip of a live address asks for a length the live has not given yet: a live whose connection
// ends cleanly 5 s in makes a clip of 0 to 20 s that is not whole. What came is kept in Download/
// under the chosen name.
TEST_F(ClipRun, ALiveThatStopsBeforeTheEndTimeIsAClipNotWhole) {
  fs::create_directories(base_ / "stream");
  // The live could run for 30 s, longer than the 20 s asked for, so the early close at 5 s is what
  // makes the clip short.
  testing_support::LocalServer live({"/usr/bin/python3", FETCHORA_SOURCE_DIR "/tests/download/fixtures/fault_stream.py",
                                     std::string(FETCHORA_DIST_DIR) + "/Bin/ffmpeg", (base_ / "stream").string(),
                                     "--duration", "30", "--close-at", "5"});
  ASSERT_NE(live.port(), 0);
  const auto result = cut({.source = live.origin() + "/live/room.flv", .from = "00:00:00", .to = "00:00:20",
                           .saveName = "直播片段"});
  EXPECT_EQ(result.outcome, clip::CutOutcome::Failed);
  EXPECT_EQ(result.path, (run_ / "Download" / "直播片段.mp4").string());
  // The kept file must be playable and hold about the 5 s that arrived. The wider tolerance allows
  // for where the live was cut off.
  EXPECT_NEAR(cliptest::durationOf(result.path), 5.0, 1.0);
  EXPECT_EQ(view_.infos.back(), "剪辑失败，文件不完整，文件留在：" + result.path);
  EXPECT_TRUE(fs::is_empty(save_));
  expectEnded();
}

// A cut that the user stops (fetchora-cli's Ctrl+C or SIGTERM) while ffmpeg waits for its source
// says it stopped, not that the source or the times were wrong.
TEST_F(ClipRun, AStoppedCutSaysSo) {
  // The cut blocks the test's own thread, so the stop has to come from a second one. It waits for
  // the first status text, the sign that the cut has begun, and then a little longer so that
  // ffmpeg can be up and waiting.
  std::thread stopper([this] {
    test_support::waitUntil([this] { return !frontend_->statusTexts().empty(); }, std::chrono::seconds(10),
                            std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    frontend_->askStop();
  });
  // The server holds back requests below gated/ until the gate opens or 20 s have passed, so the
  // cut cannot finish before the stop arrives.
  const auto result = cut({.source = media_->server->url("gated/hls/index.m3u8"), .saveName = "停下"});
  stopper.join();
  // Opened only after the cut has returned. Opened earlier, it would let the cut go on and perhaps
  // succeed. Opening it now frees a request that is still held.
  media_->server->openGate();
  EXPECT_EQ(result.outcome, clip::CutOutcome::Failed);
  EXPECT_EQ(view_.infos.back(), std::string(clip::stoppedText) + "没有生成文件");
  EXPECT_TRUE(leftInDownload().empty());
  EXPECT_TRUE(fs::is_empty(save_));
  expectEnded();
}

TEST_F(ClipRun, TimesThatCannotBeUsedAreRefusedBeforeFfmpegRuns) {
  struct Case {
    const char* from;
    const char* to;
    std::string label;
  };
  const std::string hint = clip::timeHintText;
  // The label quotes the time as trimmed, so " soon " appears as "soon". The start 00:00:01 in the
  // third row is readable, which leaves the end as the one blamed.
  const Case cases[] = {
      {"-5", "00:00:00", clip::badStartText + std::string("-5") + hint},
      {" soon ", "00:00:09", clip::badStartText + std::string("soon") + hint},
      {"00:00:01", "00:90:00", clip::badEndText + std::string("00:90:00") + hint},
      {"00:00:00", "-00:00:05", clip::badEndText + std::string("-00:00:05") + hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    view_ = View();
    frontend_ = std::make_unique<util::PlainFrontend>(run_.string());
    const auto result = cut({.source = localFile(), .from = c.from, .to = c.to, .saveName = "x"});
    EXPECT_EQ(result.outcome, clip::CutOutcome::RefusedTime);
    // Exactly two labels: the preparing text, then the reason. A progress time between them would
    // mean that ffmpeg had run.
    EXPECT_EQ(view_.infos, (std::vector<std::string>{clip::preparingText, c.label}));
    // Nothing ran and the page keeps what was typed, so the user can mend it.
    EXPECT_TRUE(view_.enabled.empty());
    EXPECT_EQ(view_.resets, 0);
    EXPECT_EQ(frontend_->notices(), 0);
    EXPECT_TRUE(frontend_->statusTexts().empty());
    EXPECT_TRUE(leftInDownload().empty());
  }
}

// A number alone may be 60 or more and may carry s, ms or us. In the colon forms minutes and
// seconds stay below 60 while hours may go beyond 99, and no unit may follow. A decimal point
// needs digits on both sides.
TEST(ReadableTime, TheFormsFfmpegReadsAndNoNegativeOne) {
  for (const char* good : {"00:00:00", "90", "1:30", "00:01:30.5", "100:00:00", " 5s ", "500ms", "5us", "1.5", "01:02"})
    EXPECT_TRUE(clip::readableTime(good)) << good;
  for (const char* bad : {"-5", "-00:00:05", "", ".5", "00:90:00", "00:00:75", "1:2:3:4", "abc", "1 30", "5:", ":5",
                          "1.", "01:30s", "s", "+5", "5m", "0x10", "00:001:00"})
    EXPECT_FALSE(clip::readableTime(bad)) << bad;
  // Worked values: "1:30" is 1 * 60 + 30 = 90, "100:00:00" is 100 * 3600 = 360000, and "500ms" is
  // 500 / 1000 = 0.5.
  const std::pair<const char*, double> seconds[] = {{"90", 90},        {"1:30", 90},  {"00:01:30.5", 90.5},
                                                    {"100:00:00", 360000}, {" 5s ", 5}, {"500ms", 0.5},
                                                    {"5us", 5e-6},     {"01:02", 62}, {"20.000000", 20}};
  // An unreadable text falls back to -1, which no row expects, so it shows up as a mismatch.
  for (const auto& [text, expected] : seconds) EXPECT_DOUBLE_EQ(clip::timeSeconds(text).value_or(-1), expected) << text;
  EXPECT_FALSE(clip::timeSeconds("-5"));
}

TEST_F(ClipRun, ASaveFolderThatCannotBeMadeKeepsTheClipUnderItsName) {
  // A plain file where a folder is needed makes creating the save folder fail for any user, even
  // root, whom missing write permission would not stop.
  std::ofstream(base_ / "plain file") << "in the way";
  const std::string folder = (base_ / "plain file" / "clips").string();
  const auto result = cut({.source = localFile(), .to = "00:00:02", .saveName = "mine", .saveDir = folder});
  // The clip itself is whole, so the outcome is Done although it could not be moved. The path and
  // the label tell where it stayed.
  ASSERT_EQ(result.outcome, clip::CutOutcome::Done);
  EXPECT_EQ(result.path, (run_ / "Download" / "mine.mp4").string());
  EXPECT_NEAR(cliptest::durationOf(result.path), 2.0, 0.5);
  const std::string text = "保存目录无法写入：" + folder + "，文件留在：" + result.path;
  EXPECT_EQ(view_.infos.back(), text);
  const auto statuses = frontend_->statusTexts();
  // Searched for among all statuses, because the last one is the closing text.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), text), statuses.end());
  expectEnded();
}

TEST_F(ClipRun, AFullDiskIsSaidAndLeavesNoBrokenClip) {
  // Declared outside the callback, so that the checks after the small disk is gone can still read
  // it.
  clip::CutResult result;
  // The 64 KiB of space are far too little for the 20 s clip. A stream is the source, so nothing
  // has to be read from the folder that is being limited.
  const std::string refused = testing_support::onSmallDisk(run_ / "Download", 64 * 1024, [&] {
    result = cut({.source = hls(), .saveName = "full"});
    EXPECT_TRUE(leftInDownload().empty());
  });
  // A non-empty text is the reason why the small disk could not be set up. The cut's result then
  // means nothing, so the test is skipped and not failed.
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(result.outcome, clip::CutOutcome::Failed);
  EXPECT_EQ(result.path, "");
  EXPECT_EQ(view_.infos.back(), std::string(clip::failedPrefix) + "磁盘空间不足，没有生成文件");
  EXPECT_TRUE(fs::is_empty(save_));
  expectEnded();
}

// A source of blanks and tabs counts as empty. The user gets one message, while the controls, the
// boxes and the status stay untouched, so expectEnded does not apply here.
TEST_F(ClipRun, EmptySourceRunsNothing) {
  const auto result = cut({.source = "  \t "});
  EXPECT_EQ(result.outcome, clip::CutOutcome::NoSource);
  EXPECT_EQ(view_.infos, (std::vector<std::string>{clip::preparingText}));
  ASSERT_EQ(frontend_->messages().size(), 1u);
  EXPECT_EQ(frontend_->messages()[0].text, clip::emptySourceText);
  EXPECT_EQ(frontend_->messages()[0].kind, util::Frontend::MessageKind::Information);
  EXPECT_TRUE(frontend_->statusTexts().empty());
  EXPECT_EQ(frontend_->notices(), 0);
  EXPECT_TRUE(view_.enabled.empty());
  EXPECT_EQ(view_.resets, 0);
}

TEST_F(ClipRun, AllowedSources) {
  // A link that stays inside Download/ is accepted, unlike one that leads out: what counts is
  // where the path ends once links are resolved.
  fs::create_symlink(run_ / "Download" / "sub", run_ / "Download" / "sublink");
  struct Case {
    std::string source;
    std::optional<std::string> allowed;
  };
  // File sources come back with links resolved, so the expected path is made canonical too. The
  // temporary folder may itself lie behind a link.
  const std::string real = fs::canonical(localFile()).string();
  // Web addresses come back unchanged, and the scheme may be in capitals. Among files only an
  // existing regular one passes, not a folder. "concat:" and "-" have a meaning of their own to
  // ffmpeg, a protocol and standard input, and are refused.
  const Case cases[] = {
      {"https://live.example/a.m3u8?x=1", "https://live.example/a.m3u8?x=1"},
      {"HTTP://127.0.0.1:9/a.flv", "HTTP://127.0.0.1:9/a.flv"},
      {localFile(), real},
      {"Download/sub/source.mp4", real},
      {"Download/sublink/source.mp4", real},
      {"Download/sub", std::nullopt},
      {"Download/sub/none.mp4", std::nullopt},
      {"https://a b/c", std::nullopt},
      {"concat:Download/sub/source.mp4", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clip::allowedSource(run_.string(), c.source), c.allowed) << c.source;
}

}  // namespace
