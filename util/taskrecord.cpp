#include "util/taskrecord.h"

#include <utility>

namespace util {

namespace {

constexpr TaskState allStates[] = {TaskState::Preparing, TaskState::Downloading, TaskState::Reconnecting,
                                   TaskState::Unreadable, TaskState::Joining,     TaskState::Done,
                                   TaskState::Failed};

const std::string noText;

// "图片" for a product; a stream task's format, ".mp4" once a replay has been downloaded.
std::string formatOf(const Task& task) {
  if (std::holds_alternative<ProductTask>(task)) return "图片";
  const auto* replay = std::get_if<ReplayTaskRecord>(&task);
  if (replay && replay->downloaded) return ".mp4";
  return streamFormat(streamAddressOf(task));
}

// Column 9: a product's ID, a recording's process ID once it has one, nothing for a replay.
std::string ninthCellOf(const Task& task) {
  if (const auto* product = std::get_if<ProductTask>(&task)) return product->productId;
  if (const auto* live = std::get_if<LiveTask>(&task); live && live->processId > 0) return std::to_string(live->processId);
  return {};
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

const std::string& taskIdOf(const Task& task) {
  return std::visit([](const auto& t) -> const std::string& { return t.taskId; }, task);
}

TaskState stateOf(const Task& task) {
  return std::visit([](const auto& t) { return t.state; }, task);
}

void setStateOf(Task& task, TaskState state) {
  std::visit([state](auto& t) { t.state = state; }, task);
}

const std::string& progressOf(const Task& task) {
  return std::visit([](const auto& t) -> const std::string& { return t.progress; }, task);
}

void setProgressOf(Task& task, std::string progress) {
  std::visit([&progress](auto& t) { t.progress = std::move(progress); }, task);
}

const std::string& savedPathOf(const Task& task) {
  return std::visit([](const auto& t) -> const std::string& { return t.savedPath; }, task);
}

void setSavedPathOf(Task& task, std::string path) {
  std::visit([&path](auto& t) { t.savedPath = std::move(path); }, task);
}

const TransferFigures& figuresOf(const Task& task) {
  return std::visit([](const auto& t) -> const TransferFigures& { return t.figures; }, task);
}

void setFiguresOf(Task& task, const TransferFigures& figures) {
  std::visit([&figures](auto& t) { t.figures = figures; }, task);
}

const std::string& pageAddressOf(const Task& task) {
  return std::visit([](const auto& t) -> const std::string& { return t.pageAddress; }, task);
}

const char* kindText(const Task& task) {
  if (std::holds_alternative<ProductTask>(task)) return "产品图";
  return std::holds_alternative<ReplayTaskRecord>(task) ? "回放" : "直播";
}

const std::string& titleOf(const Task& task) {
  if (const auto* product = std::get_if<ProductTask>(&task)) return product->productName;
  if (const auto* replay = std::get_if<ReplayTaskRecord>(&task)) return replay->title;
  return std::get<LiveTask>(task).title;
}

const std::string& streamAddressOf(const Task& task) {
  if (const auto* replay = std::get_if<ReplayTaskRecord>(&task)) return replay->streamAddress;
  if (const auto* live = std::get_if<LiveTask>(&task)) return live->streamAddress;
  return noText;
}

bool sameTask(const Task& listed, const Task& candidate) {
  if (listed.index() != candidate.index()) return false;
  if (const auto* product = std::get_if<ProductTask>(&listed))
    return product->productId == std::get<ProductTask>(candidate).productId && product->state != TaskState::Failed;
  if (const auto* replay = std::get_if<ReplayTaskRecord>(&listed))
    return replay->streamAddress == std::get<ReplayTaskRecord>(candidate).streamAddress;
  return std::get<LiveTask>(listed).pageAddress == std::get<LiveTask>(candidate).pageAddress;
}

TaskCells taskRow(const Task& task, int number) {
  TaskCells row;
  row[column::number] = std::to_string(number);
  row[column::kind] = kindText(task);
  row[column::page] = std::visit([](const auto& t) { return t.pageAddress; }, task);
  row[column::stream] = streamAddressOf(task);
  row[column::name] = titleOf(task);
  row[column::state] = stateText(stateOf(task));
  row[column::progress] = progressOf(task);
  row[column::format] = formatOf(task);
  row[column::taskId] = taskIdOf(task);
  row[column::productId] = ninthCellOf(task);
  return row;
}

}  // namespace util
