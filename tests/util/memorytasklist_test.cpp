#include "util/memorytasklist.h"
#include "util/taskrecord.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

util::ReplayTaskRecord replayOf(const std::string& stream, const std::string& id = "") {
  return util::replayTask("", stream, "t", id.empty() ? stream : id);
}

TEST(MemoryTaskList, NumbersRowsByIndexAndNeverRenumbers) {
  util::MemoryTaskList list;
  for (int i = 0; i < 3; ++i) list.add(replayOf("u" + std::to_string(i)));
  EXPECT_EQ(list.add(replayOf("u3")), 3);
  EXPECT_EQ(list.cell(3, util::column::number), "4");
  list.removeRow(1);
  // Three rows are left, so the next one is numbered 4 again and two rows show the same number.
  list.add(replayOf("u4"));
  EXPECT_EQ(list.cell(3, util::column::number), "4");
  EXPECT_EQ(list.cell(2, util::column::number), "4");
  EXPECT_EQ(list.cell(1, util::column::stream), "u2");
  list.removeTask("u2");
  EXPECT_EQ(list.cell(1, util::column::stream), "u3");
}

TEST(MemoryTaskList, MissingRowsAndTasksReadEmptyAndIgnoreWrites) {
  util::MemoryTaskList list;
  list.add(replayOf("a"));
  const auto fail = [](util::Task& task) { util::setStateOf(task, util::TaskState::Failed); };
  EXPECT_FALSE(list.changeAt(5, fail));
  EXPECT_FALSE(list.change("b", fail));
  EXPECT_FALSE(list.change("", fail)) << "an empty ID names no task";
  list.removeRow(7);
  list.removeTask("b");
  EXPECT_EQ(list.rowCount(), 1);
  EXPECT_FALSE(list.taskAt(5));
  EXPECT_EQ(list.cell(5, util::column::state), "");
  EXPECT_EQ(list.cell(-1, util::column::number), "");
  EXPECT_EQ(list.cell(0, util::TaskList::columnCount), "");
  EXPECT_EQ(list.row(3), util::TaskList::Row{});
  EXPECT_EQ(list.rowOf(""), -1);
  EXPECT_EQ(list.cell(0, util::column::state), "准备中...");
  EXPECT_TRUE(list.changeAt(0, fail));
  EXPECT_EQ(list.cell(0, util::column::state), "下载失败");
}

// The duplicate test and the addition happen under one lock: of many threads adding the same
// stream at once, one adds it.
TEST(MemoryTaskList, SameTaskIsAddedOnceHoweverManyAddItAtOnce) {
  util::MemoryTaskList list;
  std::atomic<int> added = 0;
  std::vector<std::thread> adders;
  for (int t = 0; t < 8; ++t)
    adders.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (list.addUnlisted(replayOf("https://r.test/" + std::to_string(i) + ".m3u8", std::to_string(t) + "-" +
                                                                                     std::to_string(i))) >= 0)
          ++added;
    });
  for (auto& adder : adders) adder.join();
  EXPECT_EQ(added, 50);
  EXPECT_EQ(list.rowCount(), 50);
}

TEST(MemoryTaskList, ListenerSeesEachChangedCellAndConcurrentWritesLand) {
  util::MemoryTaskList list;
  std::atomic<int> inserted = 0, changed = 0;
  std::vector<int> columns;
  std::mutex columnsMutex;
  util::MemoryTaskList::Listener listener;
  listener.noted = [&](const util::MemoryTaskList::Notice& notice) {
    if (notice.change == util::MemoryTaskList::Change::Inserted) ++inserted;
    if (notice.change != util::MemoryTaskList::Change::Changed) return;
    std::lock_guard lock(columnsMutex);
    for (const int column : notice.columns) {
      ++changed;
      columns.push_back(column);
    }
  };
  list.listen(std::move(listener));
  for (int i = 0; i < 4; ++i) list.add(replayOf("u" + std::to_string(i)));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i)
        list.change("u" + std::to_string(t), [i](util::Task& task) { util::setProgressOf(task, std::to_string(i)); });
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(inserted, 4);
  EXPECT_EQ(changed, 4000);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(list.cell(t, util::column::progress), "999");

  // One edit of two fields tells of both cells in column order; an edit that changes nothing
  // tells of none.
  columns.clear();
  list.change("u1", [](util::Task& task) {
    auto& replay = std::get<util::ReplayTaskRecord>(task);
    replay.downloaded = true;
    replay.state = util::TaskState::Done;
  });
  list.change("u1", [](util::Task& task) { util::setStateOf(task, util::TaskState::Done); });
  EXPECT_EQ(columns, (std::vector<int>{util::column::state, util::column::format}));
}

// Writers add, change and remove rows on three threads while a listener mirrors the list from the
// notices alone. Each notice's row holds its task in the mirror at that point, and the mirror ends
// as the list does.
TEST(MemoryTaskList, NoticesNameTheRowTheirTaskHoldsWhileRowsComeAndGo) {
  util::MemoryTaskList list;
  for (int i = 0; i < 20; ++i) list.add(replayOf("seed" + std::to_string(i)));
  std::vector<util::TaskList::Row> mirror;
  int misplaced = 0, notices = 0;
  util::MemoryTaskList::Listener listener;
  // Under the list's lock, so the mirror needs no lock of its own.
  listener.noted = [&](const util::MemoryTaskList::Notice& notice) {
    ++notices;
    const auto at = static_cast<std::size_t>(notice.row);
    if (notice.change == util::MemoryTaskList::Change::Inserted) {
      if (at != mirror.size()) ++misplaced;
      mirror.push_back(notice.cells);
      return;
    }
    if (at >= mirror.size() || mirror[at][util::column::taskId] != notice.taskId) {
      ++misplaced;
      return;
    }
    if (notice.change == util::MemoryTaskList::Change::Removed)
      mirror.erase(mirror.begin() + notice.row);
    else
      mirror[at] = notice.cells;
  };
  for (const auto& shown : list.listen(std::move(listener))) mirror.push_back(shown.cells);

  std::vector<std::thread> writers;
  writers.emplace_back([&] {  // adds and removes at the top, moving every row below
    for (int i = 0; i < 2000; ++i) {
      list.add(replayOf("added" + std::to_string(i)));
      list.removeRow(0);
    }
  });
  writers.emplace_back([&] {  // writes to whatever rows there are, by index
    for (int i = 0; i < 4000; ++i)
      list.changeAt(i % 20, [i](util::Task& task) { util::setProgressOf(task, std::to_string(i)); });
  });
  writers.emplace_back([&] {  // follows tasks by ID, some of which go meanwhile
    for (int i = 0; i < 4000; ++i)
      list.change("added" + std::to_string(i % 2000), [i](util::Task& task) {
        util::setStateOf(task, i % 2 ? util::TaskState::Downloading : util::TaskState::Joining);
      });
  });
  for (auto& writer : writers) writer.join();

  EXPECT_EQ(misplaced, 0);
  EXPECT_GT(notices, 4000);
  ASSERT_EQ(static_cast<int>(mirror.size()), list.rowCount());
  for (int r = 0; r < list.rowCount(); ++r) EXPECT_EQ(mirror[static_cast<std::size_t>(r)], list.row(r)) << r;
}

}  // namespace
