#include "util/memorytasklist.h"

namespace util {

int textNotInColumn(const std::string& text, const TaskList& list, int column) {
  const int rows = list.rowCount();
  for (int row = 0; row < rows; ++row)
    if (list.cell(row, column) == text) return 0;
  return 1;
}

int MemoryTaskList::rowCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(rows_.size());
}

std::string MemoryTaskList::cell(int row, int column) const {
  std::lock_guard lock(mutex_);
  if (row < 0 || row >= static_cast<int>(rows_.size()) || column < 0 || column >= columnCount) return {};
  return rows_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
}

void MemoryTaskList::setCell(int row, int column, const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    if (row < 0 || row >= static_cast<int>(rows_.size()) || column < 0 || column >= columnCount) return;
    auto& cellText = rows_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
    if (cellText == text) return;
    cellText = text;
  }
  notify(Change::CellChanged, row, column);
}

int MemoryTaskList::addRow(const Row& cells) {
  int row;
  {
    std::lock_guard lock(mutex_);
    row = static_cast<int>(rows_.size());
    Row added = cells;
    added[0] = std::to_string(row + 1);
    rows_.push_back(std::move(added));
  }
  notify(Change::Inserted, row, -1);
  return row;
}

void MemoryTaskList::removeRow(int row) {
  {
    std::lock_guard lock(mutex_);
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    rows_.erase(rows_.begin() + row);
  }
  notify(Change::Removed, row, -1);
}

void MemoryTaskList::setListener(Listener listener) { listener_ = std::move(listener); }

void MemoryTaskList::notify(Change change, int row, int column) const {
  if (listener_) listener_(change, row, column);
}

}  // namespace util
