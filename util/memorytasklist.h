#pragma once

#include "util/tasklist.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace util {

// The tasks of one list, held in memory behind a mutex. The window's model, fetchora-cli and the
// headless tests sit on this store and hear of each write through its listener.
class MemoryTaskList : public TaskList {
public:
  enum class Change { Inserted, Removed, Changed };
  // What one write did to one task, as the list stood right after it: the row index is the one the
  // task had at that point of the writes' order, so that a listener that follows the notices in
  // turn always finds the task there. It points into the list: valid during the listener's call.
  struct Notice {
    Change change;
    const std::string& taskId;
    int row;                          // Removed: the row it left
    const std::vector<int>& columns;  // Changed: the cells the write changed, in column order
    const Row& cells;                 // the row's ten cells then (Removed: as it last showed)
    const TransferFigures& figures;   // the task's figures then
  };
  struct Listener {
    // Each notice, on the writing thread while the list is still locked, so that notices come one
    // at a time in the order of the writes. It must not call into the list.
    std::function<void(const Notice&)> noted;
    // After each write that made a notice, on the same thread once the lock is released: for work
    // that reads the list. Optional.
    std::function<void()> settled;
  };
  // A row as a listener first sees it.
  struct Shown {
    Row cells;
    TransferFigures figures;
  };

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

  // Sets the listener (one at a time) and returns every row as it stands, under the same lock: the
  // first notice is of the first write after that picture.
  std::vector<Shown> listen(Listener listener);

private:
  struct Entry {
    int number;  // shown in the first column: the row's index + 1 when it was added
    Task task;
    Row cells;   // the task's row as last rendered, so that a read copies and an edit renders once
  };

  // Under the lock.
  int indexOf(const std::string& taskId) const;
  // Edits the entry at index at, which exists, and tells the listener of the cells it changed;
  // whether it changed any.
  bool editLocked(int at, const std::function<void(Task&)>& edit);
  bool holdsSameLocked(const Task& candidate) const;
  int addLocked(Task task);
  void removeLocked(int at);
  void keepRemovedLocked(Task task);
  void notifyLocked(Change change, int at, const std::vector<int>& columns = {}) const;
  using Settle = std::shared_ptr<const std::function<void()>>;
  // Under the lock: the settled step to run once it is released, for a write that made a notice.
  Settle settleLocked() const { return listener_.noted ? settled_ : nullptr; }
  static void settle(const Settle& step);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::deque<Task> removed_;  // the newest last
  Listener listener_;
  // The listener's settled step, shared so that a write runs the one it was made under even when
  // another listener has been set since.
  Settle settled_;
};

}  // namespace util
