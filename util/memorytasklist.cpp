#include "util/memorytasklist.h"

#include <utility>

namespace util {

int MemoryTaskList::rowCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(entries_.size());
}

std::optional<Task> MemoryTaskList::taskAt(int row) const {
  std::lock_guard lock(mutex_);
  if (row < 0 || row >= static_cast<int>(entries_.size())) return std::nullopt;
  return entries_[static_cast<std::size_t>(row)].task;
}

int MemoryTaskList::indexOf(const std::string& taskId) const {
  if (taskId.empty()) return -1;
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (taskIdOf(entries_[i].task) == taskId) return static_cast<int>(i);
  return -1;
}

int MemoryTaskList::rowOf(const std::string& taskId) const {
  std::lock_guard lock(mutex_);
  return indexOf(taskId);
}

bool MemoryTaskList::read(const std::string& taskId, const std::function<void(const Task&)>& look) const {
  std::lock_guard lock(mutex_);
  const int at = indexOf(taskId);
  if (at < 0) return false;
  look(entries_[static_cast<std::size_t>(at)].task);
  return true;
}

std::vector<int> MemoryTaskList::editLocked(int at, const std::function<void(Task&)>& edit) {
  Entry& entry = entries_[static_cast<std::size_t>(at)];
  edit(entry.task);
  Row after = taskRow(entry.task, entry.number);
  std::vector<int> changed;
  for (std::size_t c = 0; c < after.size(); ++c) {
    if (after[c] == entry.cells[c]) continue;
    entry.cells[c] = std::move(after[c]);
    changed.push_back(static_cast<int>(c));
  }
  return changed;
}

bool MemoryTaskList::change(const std::string& taskId, const std::function<void(Task&)>& edit) {
  int at;
  std::vector<int> changed;
  {
    std::lock_guard lock(mutex_);
    at = indexOf(taskId);
    if (at < 0) return false;
    changed = editLocked(at, edit);
  }
  notifyCells(at, changed);
  return true;
}

bool MemoryTaskList::changeAt(int row, const std::function<void(Task&)>& edit) {
  std::vector<int> changed;
  {
    std::lock_guard lock(mutex_);
    if (row < 0 || row >= static_cast<int>(entries_.size())) return false;
    changed = editLocked(row, edit);
  }
  notifyCells(row, changed);
  return true;
}

bool MemoryTaskList::holdsSameLocked(const Task& candidate) const {
  for (const Entry& entry : entries_)
    if (sameTask(entry.task, candidate)) return true;
  return false;
}

bool MemoryTaskList::holdsSame(const Task& candidate) const {
  std::lock_guard lock(mutex_);
  return holdsSameLocked(candidate);
}

int MemoryTaskList::addLocked(Task task) {
  const int row = static_cast<int>(entries_.size());
  Row cells = taskRow(task, row + 1);
  entries_.push_back({row + 1, std::move(task), std::move(cells)});
  return row;
}

int MemoryTaskList::add(Task task) {
  int row;
  {
    std::lock_guard lock(mutex_);
    row = addLocked(std::move(task));
  }
  notify(Change::Inserted, row);
  return row;
}

int MemoryTaskList::addUnlisted(Task task) {
  int row;
  {
    std::lock_guard lock(mutex_);
    if (holdsSameLocked(task)) return -1;
    row = addLocked(std::move(task));
  }
  notify(Change::Inserted, row);
  return row;
}

void MemoryTaskList::removeRow(int row) {
  {
    std::lock_guard lock(mutex_);
    if (row < 0 || row >= static_cast<int>(entries_.size())) return;
    keepRemovedLocked(std::move(entries_[static_cast<std::size_t>(row)].task));
    entries_.erase(entries_.begin() + row);
  }
  notify(Change::Removed, row);
}

void MemoryTaskList::removeTask(const std::string& taskId) {
  int row;
  {
    std::lock_guard lock(mutex_);
    row = indexOf(taskId);
    if (row < 0) return;
    keepRemovedLocked(std::move(entries_[static_cast<std::size_t>(row)].task));
    entries_.erase(entries_.begin() + row);
  }
  notify(Change::Removed, row);
}

void MemoryTaskList::keepRemovedLocked(Task task) {
  removed_.push_back(std::move(task));
  if (removed_.size() > removedKept) removed_.pop_front();
}

std::optional<Task> MemoryTaskList::removedTask(const std::string& taskId) const {
  std::lock_guard lock(mutex_);
  for (auto at = removed_.rbegin(); at != removed_.rend(); ++at)
    if (!taskId.empty() && taskIdOf(*at) == taskId) return *at;
  return std::nullopt;
}

TaskList::Row MemoryTaskList::row(int row) const {
  std::lock_guard lock(mutex_);
  if (row < 0 || row >= static_cast<int>(entries_.size())) return {};
  return entries_[static_cast<std::size_t>(row)].cells;
}

void MemoryTaskList::setListener(Listener listener) { listener_ = std::move(listener); }

void MemoryTaskList::notify(Change change, int row, int column) const {
  if (listener_) listener_(change, row, column);
}

void MemoryTaskList::notifyCells(int row, const std::vector<int>& columns) const {
  for (const int column : columns) notify(Change::CellChanged, row, column);
}

}  // namespace util
