#include "util/tasklist.h"

#include <utility>

namespace util {

std::string TaskList::cell(int rowIndex, int column) const {
  if (column < 0 || column >= columnCount) return {};
  return row(rowIndex)[static_cast<std::size_t>(column)];
}

std::optional<TaskState> taskState(const TaskList& list, int row) {
  const std::optional<Task> task = list.taskAt(row);
  if (!task) return std::nullopt;
  return stateOf(*task);
}

std::string taskIdAt(const TaskList& list, int row) {
  const std::optional<Task> task = list.taskAt(row);
  return task ? taskIdOf(*task) : std::string();
}

TaskRow TaskRow::at(TaskList& list, int row) { return TaskRow(list, taskIdAt(list, row)); }

int TaskRow::row() const { return list_->rowOf(id_); }

template <typename Result, typename Get>
Result TaskRow::get(Get get) const {
  Result result{};
  list_->read(id_, [&](const Task& task) { result = get(task); });
  return result;
}

std::optional<TaskState> TaskRow::state() const {
  return get<std::optional<TaskState>>([](const Task& task) { return stateOf(task); });
}

void TaskRow::setState(TaskState state) const {
  list_->change(id_, [state](Task& task) { setStateOf(task, state); });
}

std::string TaskRow::progress() const {
  return get<std::string>([](const Task& task) { return progressOf(task); });
}

void TaskRow::setProgress(const std::string& text) const {
  list_->change(id_, [&text](Task& task) { setProgressOf(task, text); });
}

std::string TaskRow::streamAddress() const {
  return get<std::string>([](const Task& task) { return streamAddressOf(task); });
}

std::string TaskRow::title() const {
  return get<std::string>([](const Task& task) { return titleOf(task); });
}

void TaskRow::setDownloaded() const {
  list_->change(id_, [](Task& task) {
    if (auto* replay = std::get_if<ReplayTaskRecord>(&task)) replay->downloaded = true;
  });
}

std::string TaskRow::productId() const {
  return get<std::string>([](const Task& task) {
    const auto* product = std::get_if<ProductTask>(&task);
    return product ? product->productId : std::string();
  });
}

int TaskRow::processId() const {
  return get<int>([](const Task& task) {
    const auto* live = std::get_if<LiveTask>(&task);
    return live ? live->processId : 0;
  });
}

void TaskRow::setProcessId(int pid) const {
  list_->change(id_, [pid](Task& task) {
    if (auto* live = std::get_if<LiveTask>(&task)) live->processId = pid;
  });
}

std::string TaskRow::savedPath() const {
  return get<std::string>([](const Task& task) { return savedPathOf(task); });
}

void TaskRow::setSavedPath(const std::string& path) const {
  list_->change(id_, [&path](Task& task) { setSavedPathOf(task, path); });
}

TransferFigures TaskRow::figures() const {
  return get<TransferFigures>([](const Task& task) { return figuresOf(task); });
}

void TaskRow::setFigures(const TransferFigures& figures) const {
  list_->change(id_, [&figures](Task& task) { setFiguresOf(task, figures); });
}

void TaskRow::remove() const { list_->removeTask(id_); }

}  // namespace util
