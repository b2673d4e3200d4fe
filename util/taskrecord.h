#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace util {

// Where a task stands; each state is shown in its row's state column as its text (stateText).
enum class TaskState { Preparing, Downloading, Reconnecting, Unreadable, Joining, Done, Failed };

// "准备中...", "下载中...", "重新连接中...", "解析出错", "转码中...", "下载完成" or "下载失败".
const char* stateText(TaskState state);
// The state a state-column text shows; nothing for any other text.
std::optional<TaskState> stateFromText(const std::string& text);
// Whether the state is one a task ends in.
bool isEndState(TaskState state);

// ".m3u8" when the stream address holds ".m3u8", else ".flv": the format a stream task starts with.
std::string streamFormat(const std::string& streamAddress);

// What a running task has moved, for the view to show after the progress cell; -1 where unknown.
struct TransferFigures {
  long long bytes = -1;           // saved so far: downloaded, or written by the recorder
  long long bytesPerSecond = -1;  // the rate now
  long long secondsLeft = -1;     // where it can be estimated
  bool operator==(const TransferFigures&) const = default;
};

// A file of a product batch that did not arrive: where it comes from, and where it belongs in the
// product's folder ("SUBFOLDER/NAME").
struct ProductFileEntry {
  std::string address;
  std::string path;
};

// A product-media task of lstGoodsVideo.
struct ProductTask {
  std::string pageAddress;
  std::string productName;  // the task's folder takes this name when the download ends
  std::string productId;
  std::string taskId;
  TaskState state = TaskState::Preparing;
  std::string progress;
  // Once the batch has ended: its folder (savedPath), how many files its list held and how many
  // of them are saved, and those that are not.
  std::string savedPath;
  int listedFiles = 0;
  int savedFiles = 0;
  std::vector<ProductFileEntry> failedFiles;
  TransferFigures figures;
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
  std::string savedPath;    // the saved file, once there is one
  TransferFigures figures;
};

// A live-recording task of lstLiveVideo.
struct LiveTask {
  std::string pageAddress;
  std::string streamAddress;
  std::string title;
  std::string taskId;
  TaskState state = TaskState::Downloading;  // a live task records from the moment it is found
  std::string progress;
  int processId = 0;      // the recorder's (its ffmpeg's), 0 until it starts
  std::string savedPath;  // the recording's (first) file, once it has ended
  TransferFigures figures;
};

// A task of any list.
using Task = std::variant<ProductTask, ReplayTaskRecord, LiveTask>;

// One builder per feature: the task as that feature finds it.
ProductTask productTask(std::string pageAddress, std::string productName, std::string productId, std::string taskId);
ReplayTaskRecord replayTask(std::string pageAddress, std::string streamAddress, std::string title, std::string taskId);
LiveTask liveTask(std::string pageAddress, std::string streamAddress, std::string title, std::string taskId);

// The fields every kind of task has.
const std::string& taskIdOf(const Task& task);
TaskState stateOf(const Task& task);
void setStateOf(Task& task, TaskState state);
const std::string& progressOf(const Task& task);
void setProgressOf(Task& task, std::string progress);
// Where what the task saved is: a product's folder, a replay's or recording's file; empty until
// it has ended.
const std::string& savedPathOf(const Task& task);
void setSavedPathOf(Task& task, std::string path);
const TransferFigures& figuresOf(const Task& task);
void setFiguresOf(Task& task, const TransferFigures& figures);
// The captured page's address.
const std::string& pageAddressOf(const Task& task);
// "产品图", "回放" or "直播".
const char* kindText(const Task& task);
// The product name, replay name or live title.
const std::string& titleOf(const Task& task);
// Empty for a product.
const std::string& streamAddressOf(const Task& task);

// Whether a list that holds `listed` already holds `candidate`: a live task of the same page (one
// page records once), a replay of the same stream, or a product of the same ID whose batch has not
// failed (a product that ended "下载失败" is taken again when its page is captured again).
bool sameTask(const Task& listed, const Task& candidate);

// The columns of a task row, the same in all three lists.
namespace column {
inline constexpr int number = 0;
inline constexpr int kind = 1;      // "产品图", "回放" or "直播"
inline constexpr int page = 2;      // the captured page's address
inline constexpr int stream = 3;    // the stream's address (replay and live)
inline constexpr int name = 4;      // product name, replay name or live title
inline constexpr int state = 5;     // one of the state texts below
inline constexpr int progress = 6;
inline constexpr int format = 7;    // "图片", ".m3u8", ".flv" or ".mp4"
inline constexpr int taskId = 8;
inline constexpr int productId = 9; // in lstGoodsVideo
inline constexpr int pid = 9;       // in lstLiveVideo: the recorder's process id
inline constexpr int count = 10;
}  // namespace column

// The state texts of the state column.
namespace state {
inline constexpr const char* preparing = "准备中...";
inline constexpr const char* downloading = "下载中...";
inline constexpr const char* reconnecting = "重新连接中...";
inline constexpr const char* unreadable = "解析出错";
inline constexpr const char* joining = "转码中...";
inline constexpr const char* done = "下载完成";
inline constexpr const char* failed = "下载失败";
}  // namespace state

// The ten text cells that show a task in its list, the row number (from 1) in the first.
using TaskCells = std::array<std::string, column::count>;
TaskCells taskRow(const Task& task, int number);

}  // namespace util
