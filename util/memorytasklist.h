#pragma once

#include "util/tasklist.h"

#include <functional>
#include <mutex>
#include <vector>

namespace util {

// The rows of one task list, held in memory behind a mutex. The window's model and the headless
// tests both sit on this store; listener calls come on the writing thread, outside the lock.
class MemoryTaskList : public TaskList {
public:
  enum class Change { Inserted, Removed, CellChanged };
  using Listener = std::function<void(Change change, int row, int column)>;

  int rowCount() const override;
  std::string cell(int row, int column) const override;
  void setCell(int row, int column, const std::string& text) override;
  int addRow(const Row& cells) override;
  void removeRow(int row) override;

  // Set once, before other threads use the list.
  void setListener(Listener listener);

private:
  void notify(Change change, int row, int column) const;

  mutable std::mutex mutex_;
  std::vector<Row> rows_;
  Listener listener_;
};

}  // namespace util
