#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/taskrecord.h"

namespace util {

// The three task lists: lstGoodsVideo (products), lstVideo (replays) and lstLiveVideo (live).
enum class ListKind { Goods, Replay, Live };

// One task list: typed task records in the order they were added, addressed by row index (from 0)
// or by task ID. Every operation is safe from any thread. A row or task ID that does not exist reads
// as nothing and ignores writes. Rows are numbered when added (index + 1) and keep that number.
class TaskList {
public:
  static constexpr int columnCount = column::count;
  using Row = TaskCells;

  virtual ~TaskList() = default;

  virtual int rowCount() const = 0;
  // A copy of the task the row holds.
  virtual std::optional<Task> taskAt(int row) const = 0;
  // The row whose task has this ID, or -1; an empty ID names no row.
  virtual int rowOf(const std::string& taskId) const = 0;
  // Calls look with the task of this ID under the list's lock; false when no row holds it.
  virtual bool read(const std::string& taskId, const std::function<void(const Task&)>& look) const = 0;
  // Changes the task of this ID in place under the list's lock; false when no row holds it. The task
  // ID itself is not to be changed.
  virtual bool change(const std::string& taskId, const std::function<void(Task&)>& edit) = 0;
  // Whether the list already holds the same task as candidate (sameTask).
  virtual bool holdsSame(const Task& candidate) const = 0;
  // Changes the task at row in place, for a task whose ID cannot be followed; false when there is
  // no such row.
  virtual bool changeAt(int row, const std::function<void(Task&)>& edit) = 0;
  // Appends the task and returns its row.
  virtual int add(Task task) = 0;
  // Appends the task unless the list already holds the same one (sameTask), the test and the
  // addition under one lock; -1 when it was listed.
  virtual int addUnlisted(Task task) = 0;
  virtual void removeRow(int row) = 0;
  // Removes the row of the task of this ID, if it has one.
  virtual void removeTask(const std::string& taskId) = 0;

  // The view of the row: its ten cells, all empty for a row that does not exist.
  virtual Row row(int row) const = 0;
  // One cell of that view; empty outside the ten columns.
  std::string cell(int row, int column) const;
};

// The state of the task at row; nothing for a row that does not exist.
std::optional<TaskState> taskState(const TaskList& list, int row);
// What the row at an index holds at the moment of use (a selection, the queue's pick), whatever
// its task ID; empty for a row that does not exist.
std::string taskIdAt(const TaskList& list, int row);

// One task, found by its task ID at each use: rows above it may go while the task runs, and its
// reads and writes still meet its own task (or nothing, once it has gone).
class TaskRow {
public:
  TaskRow(TaskList& list, std::string taskId) : list_(&list), id_(std::move(taskId)) {}
  // The task that row holds now.
  static TaskRow at(TaskList& list, int row);

  const std::string& taskId() const { return id_; }
  // Its row index now, or -1 when it has none.
  int row() const;
  std::optional<TaskState> state() const;
  void setState(TaskState state) const;
  std::string progress() const;
  void setProgress(const std::string& text) const;
  std::string streamAddress() const;
  // The product name, replay name or live title.
  std::string title() const;
  // Marks a replay downloaded: its format reads ".mp4".
  void setDownloaded() const;
  // Empty for a task that is no product.
  std::string productId() const;
  // The recorder's process id, 0 until it starts and for a task that is no live task.
  int processId() const;
  void setProcessId(int pid) const;
  // Where what the task saved is (savedPathOf).
  std::string savedPath() const;
  void setSavedPath(const std::string& path) const;
  // What it has moved so far (figuresOf); no cell shows them.
  TransferFigures figures() const;
  void setFigures(const TransferFigures& figures) const;
  void remove() const;

private:
  template <typename Result, typename Get>
  Result get(Get get) const;

  TaskList* list_;
  std::string id_;
};

}  // namespace util
