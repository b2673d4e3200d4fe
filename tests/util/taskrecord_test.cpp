// The typed task records and the rows that show them: every state shows its own text and reads
// back from it, each kind fills its own columns, and a task is found by its ID.

#include <gtest/gtest.h>

#include "util/memorytasklist.h"
#include "util/tasklist.h"
#include "util/taskrecord.h"

namespace {

using util::TaskState;

TEST(TaskState, EachStateShowsItsTextAndReadsBackFromIt) {
  const struct {
    TaskState state;
    const char* text;
    bool ends;
  } cases[] = {{TaskState::Preparing, "准备中...", false},   {TaskState::Downloading, "下载中...", false},
               {TaskState::Reconnecting, "重新连接中...", false}, {TaskState::Unreadable, "解析出错", true},
               {TaskState::Joining, "转码中...", false},     {TaskState::Done, "下载完成", true},
               {TaskState::Failed, "下载失败", true}};
  for (const auto& c : cases) {
    EXPECT_STREQ(util::stateText(c.state), c.text);
    EXPECT_EQ(util::stateFromText(c.text), c.state) << c.text;
    EXPECT_EQ(util::isEndState(c.state), c.ends) << c.text;
  }
  // A progress text or a near miss is no state.
  for (const char* text : {"", "下载中", "下载完成 ", "37.5 % (3 / 8)"}) EXPECT_FALSE(util::stateFromText(text)) << text;
}

TEST(TaskRow, EachKindFillsItsOwnColumns) {
  using Row = util::TaskList::Row;
  EXPECT_EQ(util::taskRow(util::productTask("https://p.test/g?id=7", "杯子", "7", "1700000000000-000001"), 1),
            (Row{"1", "产品图", "https://p.test/g?id=7", "", "杯子", "准备中...", "", "图片", "1700000000000-000001", "7"}));
  EXPECT_EQ(util::taskRow(util::replayTask("https://r.test/p", "https://r.test/a.m3u8?x=1", "回放一", "1-2"), 2),
            (Row{"2", "回放", "https://r.test/p", "https://r.test/a.m3u8?x=1", "回放一", "准备中...", "", ".m3u8", "1-2", ""}));
  EXPECT_EQ(util::taskRow(util::liveTask("https://l.test/room", "https://l.test/a.flv", "今晚", "3-4"), 3),
            (Row{"3", "直播", "https://l.test/room", "https://l.test/a.flv", "今晚", "下载中...", "", ".flv", "3-4", ""}));

  // A stream without ".m3u8" anywhere is taken for FLV; a downloaded replay reads ".mp4".
  util::ReplayTaskRecord replay = util::replayTask("", "http://127.0.0.1:9/x", "t", "5-6");
  EXPECT_EQ(util::taskRow(replay, 1)[util::column::format], ".flv");
  replay.downloaded = true;
  replay.state = TaskState::Done;
  EXPECT_EQ(util::taskRow(replay, 1)[util::column::format], ".mp4");
  EXPECT_EQ(util::taskRow(replay, 1)[util::column::state], "下载完成");

  util::LiveTask live = util::liveTask("", "https://l.test/live.m3u8", "t", "7-8");
  live.processId = 4242;
  live.progress = "00:00:03.00";
  const Row liveRow = util::taskRow(live, 1);
  EXPECT_EQ(liveRow[util::column::pid], "4242");
  EXPECT_EQ(liveRow[util::column::progress], "00:00:03.00");
  EXPECT_EQ(liveRow[util::column::format], ".m3u8");
}

TEST(TaskRow, TasksAreFoundByIdWhereverTheirRowsMoved) {
  util::MemoryTaskList list;
  for (const char* id : {"1-1", "2-2", "3-3"}) list.add(util::replayTask("", "https://r.test/a.flv", "t", id));
  util::TaskRow::at(list, 2).setState(TaskState::Failed);
  list.removeRow(0);
  EXPECT_EQ(list.rowOf("3-3"), 1);
  EXPECT_EQ(list.rowOf("1-1"), -1);
  list.add(util::replayTask("", "https://r.test/b.flv", "t", ""));
  EXPECT_EQ(list.rowOf(""), -1) << "an empty ID names no row, not one whose ID is empty";
  EXPECT_EQ(util::TaskRow(list, "").row(), -1);
  EXPECT_EQ(util::taskState(list, 1), TaskState::Failed);
  EXPECT_EQ(util::taskState(list, 0), TaskState::Preparing);
  EXPECT_FALSE(util::taskState(list, 3)) << "a row that does not exist has no state";
}

TEST(TaskRow, ReadsAndWritesFollowTheTaskNotTheIndex) {
  util::MemoryTaskList list;
  for (const char* id : {"1-1", "2-2", "3-3"})
    list.add(util::liveTask("https://l.test/" + std::string(id), "https://l.test/a.flv", id, id));
  const util::TaskRow third(list, "3-3");
  list.removeRow(0);  // the rows above a running task may go
  third.setState(TaskState::Reconnecting);
  third.setProgress("00:00:01.00");
  third.setProcessId(77);
  EXPECT_EQ(list.cell(1, util::column::state), "重新连接中...");
  EXPECT_EQ(list.cell(1, util::column::progress), "00:00:01.00");
  EXPECT_EQ(list.cell(1, util::column::pid), "77");
  EXPECT_EQ(list.cell(0, util::column::progress), "") << "the row that moved into its index is left alone";
  EXPECT_EQ(third.title(), "3-3");
  EXPECT_EQ(third.streamAddress(), "https://l.test/a.flv");
  EXPECT_EQ(third.productId(), "") << "a live task has no product ID, whatever its ninth cell shows";
  EXPECT_EQ(util::TaskRow::at(list, 0).taskId(), "2-2");

  third.remove();
  EXPECT_EQ(list.rowCount(), 1);
  third.setState(TaskState::Done);  // a task whose row has gone writes nowhere
  EXPECT_EQ(list.cell(0, util::column::state), "下载中...");
  EXPECT_EQ(third.state(), std::nullopt);
  EXPECT_EQ(third.title(), "");
}

TEST(TaskRow, DuplicateTestsByKind) {
  const util::Task product = util::productTask("https://p.test/1", "a", "77", "1-1");
  util::ProductTask failed = std::get<util::ProductTask>(product);
  failed.state = TaskState::Failed;
  const util::Task replay = util::replayTask("https://r.test/p", "https://r.test/a.m3u8", "t", "2-2");
  const util::Task live = util::liveTask("https://l.test/room", "https://l.test/a.flv", "t", "3-3");
  const struct {
    util::Task listed, candidate;
    bool same;
    const char* why;
  } cases[] = {
      {product, util::productTask("https://p.test/2", "b", "77", "9-9"), true, "a product is known by its ID"},
      {product, util::productTask("https://p.test/1", "a", "7", "9-9"), false, "a prefix of the ID is another product"},
      {product, util::productTask("https://p.test/1", "a", "777", "9-9"), false, "the whole ID is compared"},
      {failed, product, false, "a product whose batch failed is taken again"},
      {replay, util::replayTask("", "https://r.test/a.m3u8", "u", "9-9"), true, "replays are told apart by stream"},
      {replay, util::replayTask("https://r.test/p", "https://r.test/b.m3u8", "t", "9-9"), false, "not by page"},
      {replay, util::replayTask("", "https://R.test/a.m3u8", "t", "9-9"), false, "the stream compared exactly"},
      {live, util::liveTask("https://l.test/room", "https://l.test/b.flv", "u", "9-9"), true, "live tasks by page"},
      {live, util::liveTask("https://l.test/other", "https://l.test/a.flv", "t", "9-9"), false, "not by stream"},
      {replay, util::liveTask("https://r.test/p", "https://r.test/a.m3u8", "t", "9-9"), false, "kinds differ"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::sameTask(c.listed, c.candidate), c.same) << c.why;

  util::MemoryTaskList goods;
  EXPECT_EQ(goods.addUnlisted(product), 0);
  EXPECT_EQ(goods.addUnlisted(util::productTask("https://p.test/1", "a", "77", "4-4")), -1);
  util::TaskRow(goods, "1-1").setState(TaskState::Failed);
  EXPECT_FALSE(goods.holdsSame(product));
  EXPECT_EQ(goods.addUnlisted(util::productTask("https://p.test/1", "a", "77", "4-4")), 1);
}

}  // namespace
