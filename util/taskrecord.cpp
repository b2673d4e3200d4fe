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

}  // namespace util
