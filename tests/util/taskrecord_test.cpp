// The typed task records and the rows that show them: every state shows its own text and reads
// back from it, each kind fills its own columns, and a task is found by its ID.

#include <gtest/gtest.h>

#include "util/memorytasklist.h"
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
  EXPECT_EQ(util::taskRow(util::productTask("https://p.test/g?id=7", "杯子", "7", "1700000000000-000001")),
            (Row{"", "产品图", "https://p.test/g?id=7", "", "杯子", "准备中...", "", "图片", "1700000000000-000001", "7"}));
  EXPECT_EQ(util::taskRow(util::replayTask("https://r.test/p", "https://r.test/a.m3u8?x=1", "回放一", "1-2")),
            (Row{"", "回放", "https://r.test/p", "https://r.test/a.m3u8?x=1", "回放一", "准备中...", "", ".m3u8", "1-2", ""}));
  EXPECT_EQ(util::taskRow(util::liveTask("https://l.test/room", "https://l.test/a.flv", "今晚", "3-4")),
            (Row{"", "直播", "https://l.test/room", "https://l.test/a.flv", "今晚", "下载中...", "", ".flv", "3-4", ""}));

  // A stream without ".m3u8" anywhere is taken for FLV; a downloaded replay reads ".mp4".
  util::ReplayTaskRecord replay = util::replayTask("", "http://127.0.0.1:9/x", "t", "5-6");
  EXPECT_EQ(util::taskRow(replay)[util::column::format], ".flv");
  replay.downloaded = true;
  replay.state = TaskState::Done;
  EXPECT_EQ(util::taskRow(replay)[util::column::format], ".mp4");
  EXPECT_EQ(util::taskRow(replay)[util::column::state], "下载完成");

  util::LiveTask live = util::liveTask("", "https://l.test/live.m3u8", "t", "7-8");
  live.processId = "4242";
  live.progress = "00:00:03.00";
  const Row liveRow = util::taskRow(live);
  EXPECT_EQ(liveRow[util::column::pid], "4242");
  EXPECT_EQ(liveRow[util::column::progress], "00:00:03.00");
  EXPECT_EQ(liveRow[util::column::format], ".m3u8");
}

TEST(TaskRow, TasksAreFoundByIdWhereverTheirRowsMoved) {
  util::MemoryTaskList list;
  for (const char* id : {"1-1", "2-2", "3-3"}) list.addRow(util::taskRow(util::replayTask("", "https://r.test/a.flv", "t", id)));
  list.setCell(2, util::column::state, "下载失败");
  list.removeRow(0);
  EXPECT_EQ(util::rowOfTask(list, "3-3"), 1);
  EXPECT_EQ(util::rowOfTask(list, "1-1"), -1);
  EXPECT_EQ(util::rowOfTask(list, ""), -1) << "an empty ID names no row, not one whose ID is empty";
  EXPECT_EQ(util::taskState(list, 1), TaskState::Failed);
  EXPECT_EQ(util::taskState(list, 0), TaskState::Preparing);
  EXPECT_FALSE(util::taskState(list, 2)) << "a row that is gone has no state";
}

TEST(TaskRow, ReadsAndWritesFollowTheTaskNotTheIndex) {
  util::MemoryTaskList list;
  for (const char* id : {"1-1", "2-2", "3-3"})
    list.addRow(util::taskRow(util::liveTask("https://l.test/" + std::string(id), "https://l.test/a.flv", id, id)));
  const util::TaskRow third(list, "3-3");
  list.removeRow(0);  // the rows above a running task may go
  third.setState(TaskState::Reconnecting);
  third.setProgress("00:00:01.00");
  third.setProcessId("77");
  EXPECT_EQ(list.cell(1, util::column::state), "重新连接中...");
  EXPECT_EQ(list.cell(1, util::column::progress), "00:00:01.00");
  EXPECT_EQ(list.cell(1, util::column::pid), "77");
  EXPECT_EQ(list.cell(0, util::column::progress), "") << "the row that moved into its index is left alone";
  EXPECT_EQ(third.title(), "3-3");
  EXPECT_EQ(third.format(), ".flv");
  EXPECT_EQ(util::TaskRow::at(list, 0).taskId(), "2-2");

  third.remove();
  EXPECT_EQ(list.rowCount(), 1);
  third.setState(TaskState::Done);  // a task whose row has gone writes nowhere
  EXPECT_EQ(list.cell(0, util::column::state), "下载中...");
  EXPECT_EQ(third.state(), std::nullopt);
  EXPECT_EQ(third.title(), "");
}

TEST(TaskRow, DuplicateTestsByKind) {
  util::MemoryTaskList goods;
  goods.addRow(util::taskRow(util::productTask("https://p.test/1", "a", "77", "1-1")));
  EXPECT_TRUE(util::productTaskListed(goods, "77"));
  EXPECT_FALSE(util::productTaskListed(goods, "7"));
  goods.setCell(0, util::column::state, "下载失败");
  EXPECT_FALSE(util::productTaskListed(goods, "77")) << "a product whose batch failed is taken again";

  util::MemoryTaskList replays;
  replays.addRow(util::taskRow(util::replayTask("https://r.test/p", "https://r.test/a.m3u8", "t", "2-2")));
  EXPECT_TRUE(util::replayTaskListed(replays, "https://r.test/a.m3u8"));
  EXPECT_FALSE(util::replayTaskListed(replays, "https://r.test/p")) << "replays are told apart by stream";

  util::MemoryTaskList live;
  live.addRow(util::taskRow(util::liveTask("https://l.test/room", "https://l.test/a.flv", "t", "3-3")));
  EXPECT_TRUE(util::liveTaskListed(live, "https://l.test/room"));
  EXPECT_FALSE(util::liveTaskListed(live, "https://l.test/a.flv")) << "live tasks are told apart by page";
}

}  // namespace
