#include "util/memorytasklist.h"
#include "util/taskrecord.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

util::TaskList::Row rowWith(const std::string& address, const std::string& id) {
  util::TaskList::Row r;
  r[1] = "回放";
  r[3] = address;
  r[9] = id;
  return r;
}

TEST(MemoryTaskList, NumbersRowsByIndexAndNeverRenumbers) {
  util::MemoryTaskList list;
  for (int i = 0; i < 3; ++i) list.addRow(rowWith("u" + std::to_string(i), ""));
  EXPECT_EQ(list.addRow(rowWith("u3", "")), 3);
  EXPECT_EQ(list.cell(3, util::column::number), "4");
  list.removeRow(1);
  // Three rows are left, so the next one is numbered 4 again and two rows show the same number.
  list.addRow(rowWith("u4", ""));
  EXPECT_EQ(list.cell(3, util::column::number), "4");
  EXPECT_EQ(list.cell(2, util::column::number), "4");
  EXPECT_EQ(list.cell(1, util::column::stream), "u2");
}

TEST(MemoryTaskList, MissingRowsReadEmptyAndIgnoreWrites) {
  util::MemoryTaskList list;
  list.addRow(rowWith("a", ""));
  list.setCell(5, util::column::state, util::stateText(util::TaskState::Downloading));
  list.setCell(0, 10, "x");
  list.removeRow(7);
  EXPECT_EQ(list.rowCount(), 1);
  EXPECT_EQ(list.cell(5, util::column::state), "");
  EXPECT_EQ(list.cell(-1, util::column::number), "");
  EXPECT_EQ(list.cell(0, 10), "");
  list.setCell(0, util::column::state, util::stateText(util::TaskState::Done));
  EXPECT_EQ(list.cell(0, util::column::state), util::stateText(util::TaskState::Done));
}

TEST(TextNotInColumn, ComparesOneColumnExactly) {
  util::MemoryTaskList list;
  EXPECT_EQ(util::textNotInColumn("a", list, 3), 1);
  list.addRow(rowWith("https://h/A.m3u8", "123"));
  list.addRow(rowWith("https://h/b.flv", "456"));
  EXPECT_EQ(util::textNotInColumn("https://h/b.flv", list, 3), 0);
  EXPECT_EQ(util::textNotInColumn("https://h/a.m3u8", list, 3), 1);  // case-sensitive
  EXPECT_EQ(util::textNotInColumn("https://h/b", list, 3), 1);       // whole cell only
  EXPECT_EQ(util::textNotInColumn("456", list, 9), 0);
  EXPECT_EQ(util::textNotInColumn("456", list, 3), 1);
}

TEST(MemoryTaskList, ListenerSeesEveryChangeAndConcurrentWritesLand) {
  util::MemoryTaskList list;
  std::atomic<int> inserted = 0, changed = 0;
  list.setListener([&](util::MemoryTaskList::Change c, int, int) {
    if (c == util::MemoryTaskList::Change::Inserted) ++inserted;
    if (c == util::MemoryTaskList::Change::CellChanged) ++changed;
  });
  for (int i = 0; i < 4; ++i) list.addRow({});
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) list.setCell(t, util::column::progress, std::to_string(i));
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(inserted, 4);
  EXPECT_EQ(changed, 4000);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(list.cell(t, util::column::progress), "999");
}

}  // namespace
