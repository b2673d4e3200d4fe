#pragma once

#include <optional>
#include <string>

#include "util/tasklist.h"

namespace util {

// Where a task stands; each state is shown in column 5 as its text (stateText).
enum class TaskState { Preparing, Downloading, Reconnecting, Unreadable, Joining, Done, Failed };

// "准备中...", "下载中...", "重新连接中...", "解析出错", "转码中...", "下载完成" or "下载失败".
const char* stateText(TaskState state);
// The state a column 5 text shows; nothing for any other text.
std::optional<TaskState> stateFromText(const std::string& text);
// Whether the state is one a task ends in.
bool isEndState(TaskState state);

// ".m3u8" when the stream address holds ".m3u8", else ".flv": the format a stream task starts with.
std::string streamFormat(const std::string& streamAddress);

// A product-media task of lstGoodsVideo.
struct ProductTask {
  std::string pageAddress;
  std::string productName;  // the task's folder takes this name when the download ends
  std::string productId;
  std::string taskId;
  TaskState state = TaskState::Preparing;
  std::string progress;
};

// A replay task of lstVideo.
struct ReplayTaskRecord {
  std::string pageAddress;  // empty when the replay did not come from a page
  std::string streamAddress;
  std::string title;
  std::string taskId;
  TaskState state = TaskState::Preparing;
  std::string progress;
  bool downloaded = false;  // its format reads ".mp4" once downloaded
};

// A live-recording task of lstLiveVideo.
struct LiveTask {
  std::string pageAddress;
  std::string streamAddress;
  std::string title;
  std::string taskId;
  TaskState state = TaskState::Downloading;  // a live task records from the moment it is found
  std::string progress;
  std::string processId;  // the recorder's, empty until it starts
};

// One builder per feature: the task as that feature finds it.
ProductTask productTask(std::string pageAddress, std::string productName, std::string productId, std::string taskId);
ReplayTaskRecord replayTask(std::string pageAddress, std::string streamAddress, std::string title, std::string taskId);
LiveTask liveTask(std::string pageAddress, std::string streamAddress, std::string title, std::string taskId);

// The ten cells that show a task in its list; column 0 is left to the list, which numbers its rows.
TaskList::Row taskRow(const ProductTask& task);
TaskList::Row taskRow(const ReplayTaskRecord& task);
TaskList::Row taskRow(const LiveTask& task);

// The state that row's column 5 shows; nothing for a row that does not exist or an unknown text.
std::optional<TaskState> taskState(const TaskList& list, int row);
// The row whose task ID (column 8) is taskId, or -1; an empty ID names no row.
int rowOfTask(const TaskList& list, const std::string& taskId);

}  // namespace util
