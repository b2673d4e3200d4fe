#pragma once

#include "util/tasklist.h"

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace util {

// The tasks of one list, held in memory behind a mutex. The window's model and the headless
// tests both sit on this store; listener calls come on the writing thread, outside the lock.
class MemoryTaskList : public TaskList {
public:
  // CellChanged comes once for each cell of the row's view that an edit changed, in column order.
  enum class Change { Inserted, Removed, CellChanged };
  using Listener = std::function<void(Change change, int row, int column)>;

  int rowCount() const override;
  std::optional<Task> taskAt(int row) const override;
  int rowOf(const std::string& taskId) const override;
  bool read(const std::string& taskId, const std::function<void(const Task&)>& look) const override;
  bool change(const std::string& taskId, const std::function<void(Task&)>& edit) override;
  bool changeAt(int row, const std::function<void(Task&)>& edit) override;
  bool holdsSame(const Task& candidate) const override;
  int add(Task task) override;
  int addUnlisted(Task task) override;
  void removeRow(int row) override;
  void removeTask(const std::string& taskId) override;
  Row row(int row) const override;
  // A copy of the task of this ID if it is among the last removedKept removed from the list: what
  // ended with its row gone (a saved replay) can still be named.
  std::optional<Task> removedTask(const std::string& taskId) const;
  static constexpr std::size_t removedKept = 16;

  // Set once, before other threads use the list.
  void setListener(Listener listener);

private:
  struct Entry {
    int number;  // shown in the first column: the row's index + 1 when it was added
    Task task;
    Row cells;   // the task's row as last rendered, so that a read copies and an edit renders once
  };

  // Under the lock.
  int indexOf(const std::string& taskId) const;
  // Edits the entry at index at, which exists; the columns whose cells it changed.
  std::vector<int> editLocked(int at, const std::function<void(Task&)>& edit);
  bool holdsSameLocked(const Task& candidate) const;
  int addLocked(Task task);
  void keepRemovedLocked(Task task);
  void notify(Change change, int row, int column = -1) const;
  void notifyCells(int row, const std::vector<int>& columns) const;

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::deque<Task> removed_;  // the newest last
  Listener listener_;
};

}  // namespace util
