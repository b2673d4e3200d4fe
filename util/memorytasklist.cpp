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

bool MemoryTaskList::editLocked(int at, const std::function<void(Task&)>& edit) {
  Entry& entry = entries_[static_cast<std::size_t>(at)];
  edit(entry.task);
  Row after = taskRow(entry.task, entry.number);
  std::vector<int> changed;
  for (std::size_t c = 0; c < after.size(); ++c) {
    if (after[c] == entry.cells[c]) continue;
    entry.cells[c] = std::move(after[c]);
    changed.push_back(static_cast<int>(c));
  }
  if (changed.empty()) return false;
  notifyLocked(Change::Changed, at, changed);
  return true;
}

bool MemoryTaskList::change(const std::string& taskId, const std::function<void(Task&)>& edit) {
  Settle step;
  {
    std::lock_guard lock(mutex_);
    const int at = indexOf(taskId);
    if (at < 0) return false;
    if (editLocked(at, edit)) step = settleLocked();
  }
  settle(step);
  return true;
}

bool MemoryTaskList::changeAt(int row, const std::function<void(Task&)>& edit) {
  Settle step;
  {
    std::lock_guard lock(mutex_);
    if (row < 0 || row >= static_cast<int>(entries_.size())) return false;
    if (editLocked(row, edit)) step = settleLocked();
  }
  settle(step);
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
  notifyLocked(Change::Inserted, row);
  return row;
}

int MemoryTaskList::add(Task task) {
  int row;
  Settle step;
  {
    std::lock_guard lock(mutex_);
    row = addLocked(std::move(task));
    step = settleLocked();
  }
  settle(step);
  return row;
}

int MemoryTaskList::addUnlisted(Task task) {
  int row;
  Settle step;
  {
    std::lock_guard lock(mutex_);
    if (holdsSameLocked(task)) return -1;
    row = addLocked(std::move(task));
    step = settleLocked();
  }
  settle(step);
  return row;
}

void MemoryTaskList::removeLocked(int at) {
  notifyLocked(Change::Removed, at);
  keepRemovedLocked(std::move(entries_[static_cast<std::size_t>(at)].task));
  entries_.erase(entries_.begin() + at);
}

void MemoryTaskList::removeRow(int row) {
  Settle step;
  {
    std::lock_guard lock(mutex_);
    if (row < 0 || row >= static_cast<int>(entries_.size())) return;
    removeLocked(row);
    step = settleLocked();
  }
  settle(step);
}

void MemoryTaskList::removeTask(const std::string& taskId) {
  Settle step;
  {
    std::lock_guard lock(mutex_);
    const int row = indexOf(taskId);
    if (row < 0) return;
    removeLocked(row);
    step = settleLocked();
  }
  settle(step);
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

std::vector<MemoryTaskList::Shown> MemoryTaskList::listen(Listener listener) {
  std::lock_guard lock(mutex_);
  settled_ = listener.settled ? std::make_shared<const std::function<void()>>(std::move(listener.settled)) : nullptr;
  listener_ = std::move(listener);
  std::vector<Shown> rows;
  rows.reserve(entries_.size());
  for (const Entry& entry : entries_) rows.push_back({entry.cells, figuresOf(entry.task)});
  return rows;
}

void MemoryTaskList::notifyLocked(Change change, int at, const std::vector<int>& columns) const {
  if (!listener_.noted) return;
  const Entry& entry = entries_[static_cast<std::size_t>(at)];
  listener_.noted(Notice{change, taskIdOf(entry.task), at, columns, entry.cells, figuresOf(entry.task)});
}

void MemoryTaskList::settle(const Settle& step) {
  if (step && *step) (*step)();
}

}  // namespace util
