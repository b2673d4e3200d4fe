#pragma once

#include <optional>
#include <string>
#include <utility>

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
// What the row at an index holds at the moment of use (a selection, the queue's pick), whatever
// its task ID; empty for a row that does not exist.
std::string taskIdAt(const TaskList& list, int row);
std::string kindTextAt(const TaskList& list, int row);
std::string streamAddressAt(const TaskList& list, int row);
std::string titleAt(const TaskList& list, int row);
// Writes the state of the task at row, for a row whose task ID cannot be followed.
void setTaskState(TaskList& list, int row, TaskState state);

// One task's row, found by its task ID at each use: rows above it may go while the task runs, and
// its reads and writes still meet its own row (or nothing, once it has gone). The one place besides
// the row view that knows which column holds what.
class TaskRow {
public:
  TaskRow(TaskList& list, std::string taskId) : list_(&list), id_(std::move(taskId)) {}
  // The task that row holds now.
  static TaskRow at(TaskList& list, int row);

  const std::string& taskId() const { return id_; }
  // Its row index now, or -1 when it has none.
  int row() const;

  // Nothing for a row that has gone, or a text that is no state.
  std::optional<TaskState> state() const;
  void setState(TaskState state) const;
  std::string progress() const;
  void setProgress(const std::string& text) const;
  // "产品图", "回放" or "直播".
  std::string kindText() const;
  std::string pageAddress() const;
  std::string streamAddress() const;
  // The product name, replay name or live title.
  std::string title() const;
  // "图片", ".m3u8", ".flv", or ".mp4" once a replay has been downloaded.
  std::string format() const;
  void setDownloaded() const;
  std::string productId() const;
  // The recorder's process id, empty until it starts.
  std::string processId() const;
  void setProcessId(const std::string& text) const;
  void remove() const;

private:
  std::string cell(int column) const;
  void setCell(int column, const std::string& text) const;

  TaskList* list_;
  std::string id_;
};

// Whether a live task of this page address is listed: one page records once.
bool liveTaskListed(const TaskList& list, const std::string& pageAddress);
// Whether a replay task of this stream address is listed.
bool replayTaskListed(const TaskList& list, const std::string& streamAddress);
// Whether a product of this ID is listed and has not failed: a product whose batch ended
// "下载失败" is taken again when its page is captured again.
bool productTaskListed(const TaskList& list, const std::string& productId);

}  // namespace util
