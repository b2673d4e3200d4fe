// The replay capture window's request-end work: which resources become a replay row, and the row.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "capture/replayfind.h"
#include "support.h"
#include "util/plainfrontend.h"
#include "util/taskrecord.h"

namespace {

using util::ListKind;

// The platform's form: the offset key follows the live room inside "store".
std::string replayPage(const std::string& liveInfo) {
  return "<html><script>window.rawData={\"store\":{\"liveInfo\":" + liveInfo +
         ",\"hubOffset\":12,\"more\":[]}};</script></html>";
}

const std::string pageUrl = "https://live.shop.test/replay.html?id=7";
const std::string m3u8Page =
    replayPage(R"({"name":"周末好物","replayVO":{"videoUrl":"https://v.shop.test/7/index.m3u8?t=1"}})");

class ReplayFind : public ::testing::Test {
protected:
  engine_test::TempDir dir;
  util::PlainFrontend frontend{dir.path.string()};
  util::MemoryTaskList& list = frontend.memoryList(ListKind::Replay);

  int add(const std::string& address, const std::string& body, const std::string& marker = "replay") {
    return capture::addReplayTask(frontend, marker, address, body);
  }
};

TEST_F(ReplayFind, APageWithAReplayAddsOneCompleteRowAndItsFolder) {
  util::ReplayTaskRecord done = util::replayTask("https://other.test/", "https://v.shop.test/1.flv", "", "x");
  done.state = util::TaskState::Done;
  done.downloaded = true;
  list.add(done);
  ASSERT_EQ(add(pageUrl, m3u8Page), 1);
  const std::string taskId = list.cell(1, util::column::taskId);
  util::TaskCells expected;
  expected[util::column::number] = "2";
  expected[util::column::kind] = "回放";
  expected[util::column::page] = pageUrl;
  expected[util::column::stream] = "https://v.shop.test/7/index.m3u8?t=1";
  expected[util::column::name] = "周末好物";
  expected[util::column::state] = "准备中...";
  expected[util::column::format] = ".m3u8";
  expected[util::column::taskId] = taskId;
  for (int column = 0; column < util::TaskList::columnCount; ++column) EXPECT_EQ(list.cell(1, column), expected[column]) << column;
  EXPECT_EQ(taskId.size(), 20u);
  EXPECT_EQ(taskId[13], '-');
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "Download" / taskId));
  EXPECT_EQ(frontend.notices(), 1);

  // The same stream again, from any address, is already listed.
  EXPECT_EQ(add(pageUrl, m3u8Page), -1);
  EXPECT_EQ(add(pageUrl + "&again=1", m3u8Page), -1);
  EXPECT_EQ(list.rowCount(), 2);
  EXPECT_EQ(frontend.notices(), 1);
}

TEST_F(ReplayFind, ResourcesPassedOverSilently) {
  const struct {
    const char* what;
    std::string address;
    std::string body;
  } cases[] = {
      {"address without the marker", "https://live.shop.test/home.html", m3u8Page},
      {"marker differs in letter case", "https://live.shop.test/REPLAY.html", m3u8Page},
      {"empty address", "", m3u8Page},
      {"no embedded state", pageUrl, "<html>nothing here</html>"},
      {"state without its end", pageUrl, "window.rawData={\"store\":{}}"},
      {"empty stream address", pageUrl, replayPage(R"({"name":"x","replayVO":{"videoUrl":""}})")},
      {"no replay in the state", pageUrl, replayPage(R"({"name":"x"})")},
      {"broken state", pageUrl, replayPage(R"({"name":"x","replayVO":{"videoUrl":"https://v/1.flv")")},
      {"an image", pageUrl, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
  };
  for (const auto& c : cases) EXPECT_EQ(add(c.address, c.body), -1) << c.what;
  EXPECT_EQ(list.rowCount(), 0);
  EXPECT_EQ(frontend.notices(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "Download"));
}

TEST_F(ReplayFind, WhatTheStateAndTheBodyMayLookLike) {
  const struct {
    const char* what;
    std::string body;
    std::string stream, name, format;
  } cases[] = {
      {"a stream without .m3u8 is taken for flv", replayPage(R"({"name":"a","replayVO":{"videoUrl":"https://v/a.mp4"}})"),
       "https://v/a.mp4", "a", ".flv"},
      {"the cut ignores letter case", "WINDOW.RAWDATA={\"store\":{\"liveInfo\":{\"name\":\"b\",\"replayVO\":{\"videoUrl\":\"https://v/b.m3u8\"}},\"HUBOFFSET\":1}}",
       "https://v/b.m3u8", "b", ".m3u8"},
      {"the state may span lines", "window.rawData={\"store\":\n{\"liveInfo\":{\"replayVO\":{\"videoUrl\":\"https://v/c.flv\"},\n\"name\":\"c\"},\"hubOffset\":1}}",
       "https://v/c.flv", "c", ".flv"},
      {"invalid UTF-8 becomes U+FFFD", replayPage("{\"name\":\"d\xff\",\"replayVO\":{\"videoUrl\":\"https://v/d.flv\"}}"),
       "https://v/d.flv", "d\xEF\xBF\xBD", ".flv"},
      {"a missing name leaves the cell empty", replayPage(R"({"replayVO":{"videoUrl":"https://v/e.flv"}})"),
       "https://v/e.flv", "", ".flv"},
      {"the address is taken as read", replayPage(R"({"name":"f","replayVO":{"videoUrl":"not an address"}})"),
       "not an address", "f", ".flv"},
  };
  for (const auto& c : cases) {
    const int row = add(pageUrl, c.body);
    ASSERT_GE(row, 0) << c.what;
    EXPECT_EQ(list.cell(row, util::column::stream), c.stream) << c.what;
    EXPECT_EQ(list.cell(row, util::column::name), c.name) << c.what;
    EXPECT_EQ(list.cell(row, util::column::format), c.format) << c.what;
  }
}

TEST_F(ReplayFind, AnEmptyMarkerInspectsEveryResource) {
  EXPECT_TRUE(capture::addressHasMarker("https://a/", ""));
  EXPECT_FALSE(capture::addressHasMarker("", ""));
  EXPECT_EQ(add("https://live.shop.test/home.html", m3u8Page, ""), 0);
}

}  // namespace
