#include "util/taskrecord.h"

#include <utility>

namespace util {

namespace {

constexpr TaskState allStates[] = {TaskState::Preparing, TaskState::Downloading, TaskState::Reconnecting,
                                   TaskState::Unreadable, TaskState::Joining,     TaskState::Done,
                                   TaskState::Failed};

// The columns that a replay and a live task fill alike.
template <typename StreamTask>
TaskList::Row streamTaskRow(const char* kind, const StreamTask& task) {
  TaskList::Row row;
  row[column::kind] = kind;
  row[column::page] = task.pageAddress;
  row[column::stream] = task.streamAddress;
  row[column::name] = task.title;
  row[column::state] = stateText(task.state);
  row[column::progress] = task.progress;
  row[column::format] = streamFormat(task.streamAddress);
  row[column::taskId] = task.taskId;
  return row;
}

}  // namespace

const char* stateText(TaskState state) {
  switch (state) {
    case TaskState::Preparing: return state::preparing;
    case TaskState::Downloading: return state::downloading;
    case TaskState::Reconnecting: return state::reconnecting;
    case TaskState::Unreadable: return state::unreadable;
    case TaskState::Joining: return state::joining;
    case TaskState::Done: return state::done;
    case TaskState::Failed: return state::failed;
  }
  return "";
}

std::optional<TaskState> stateFromText(const std::string& text) {
  for (const TaskState state : allStates)
    if (text == stateText(state)) return state;
  return std::nullopt;
}

bool isEndState(TaskState state) {
  return state == TaskState::Done || state == TaskState::Failed || state == TaskState::Unreadable;
}

std::string streamFormat(const std::string& streamAddress) {
  return streamAddress.find(".m3u8") != std::string::npos ? ".m3u8" : ".flv";
}

ProductTask productTask(std::string pageAddress, std::string productName, std::string productId, std::string taskId) {
  return {.pageAddress = std::move(pageAddress), .productName = std::move(productName),
          .productId = std::move(productId), .taskId = std::move(taskId)};
}

ReplayTaskRecord replayTask(std::string pageAddress, std::string streamAddress, std::string title, std::string taskId) {
  return {.pageAddress = std::move(pageAddress), .streamAddress = std::move(streamAddress), .title = std::move(title),
          .taskId = std::move(taskId)};
}

LiveTask liveTask(std::string pageAddress, std::string streamAddress, std::string title, std::string taskId) {
  return {.pageAddress = std::move(pageAddress), .streamAddress = std::move(streamAddress), .title = std::move(title),
          .taskId = std::move(taskId)};
}

TaskList::Row taskRow(const ProductTask& task) {
  TaskList::Row row;
  row[column::kind] = "产品图";
  row[column::page] = task.pageAddress;
  row[column::name] = task.productName;
  row[column::state] = stateText(task.state);
  row[column::progress] = task.progress;
  row[column::format] = "图片";
  row[column::taskId] = task.taskId;
  row[column::productId] = task.productId;
  return row;
}

TaskList::Row taskRow(const ReplayTaskRecord& task) {
  TaskList::Row row = streamTaskRow("回放", task);
  if (task.downloaded) row[column::format] = ".mp4";
  return row;
}

TaskList::Row taskRow(const LiveTask& task) {
  TaskList::Row row = streamTaskRow("直播", task);
  row[column::pid] = task.processId;
  return row;
}

std::optional<TaskState> taskState(const TaskList& list, int row) {
  if (row < 0 || row >= list.rowCount()) return std::nullopt;
  return stateFromText(list.cell(row, column::state));
}

int rowOfTask(const TaskList& list, const std::string& taskId) {
  if (taskId.empty()) return -1;
  const int rows = list.rowCount();
  for (int row = 0; row < rows; ++row)
    if (list.cell(row, column::taskId) == taskId) return row;
  return -1;
}

std::string taskIdAt(const TaskList& list, int row) { return list.cell(row, column::taskId); }
std::string kindTextAt(const TaskList& list, int row) { return list.cell(row, column::kind); }
std::string streamAddressAt(const TaskList& list, int row) { return list.cell(row, column::stream); }
std::string titleAt(const TaskList& list, int row) { return list.cell(row, column::name); }

void setTaskState(TaskList& list, int row, TaskState state) { list.setCell(row, column::state, stateText(state)); }

TaskRow TaskRow::at(TaskList& list, int row) { return TaskRow(list, taskIdAt(list, row)); }

int TaskRow::row() const { return rowOfTask(*list_, id_); }

std::optional<TaskState> TaskRow::state() const { return stateFromText(cell(column::state)); }
void TaskRow::setState(TaskState state) const { setCell(column::state, stateText(state)); }
std::string TaskRow::progress() const { return cell(column::progress); }
void TaskRow::setProgress(const std::string& text) const { setCell(column::progress, text); }
std::string TaskRow::kindText() const { return cell(column::kind); }
std::string TaskRow::pageAddress() const { return cell(column::page); }
std::string TaskRow::streamAddress() const { return cell(column::stream); }
std::string TaskRow::title() const { return cell(column::name); }
std::string TaskRow::format() const { return cell(column::format); }
void TaskRow::setDownloaded() const { setCell(column::format, ".mp4"); }
std::string TaskRow::productId() const { return cell(column::productId); }
std::string TaskRow::processId() const { return cell(column::pid); }
void TaskRow::setProcessId(const std::string& text) const { setCell(column::pid, text); }

void TaskRow::remove() const {
  const int at = row();
  if (at >= 0) list_->removeRow(at);
}

std::string TaskRow::cell(int column) const {
  const int at = row();
  return at < 0 ? std::string() : list_->cell(at, column);
}

void TaskRow::setCell(int column, const std::string& text) const {
  const int at = row();
  if (at >= 0) list_->setCell(at, column, text);
}

bool liveTaskListed(const TaskList& list, const std::string& pageAddress) {
  return textNotInColumn(pageAddress, list, column::page) == 0;
}

bool replayTaskListed(const TaskList& list, const std::string& streamAddress) {
  return textNotInColumn(streamAddress, list, column::stream) == 0;
}

bool productTaskListed(const TaskList& list, const std::string& productId) {
  const int rows = list.rowCount();
  for (int row = 0; row < rows; ++row)
    if (list.cell(row, column::productId) == productId && taskState(list, row) != TaskState::Failed) return true;
  return false;
}

}  // namespace util
