#pragma once

#include <array>
#include <string>

namespace util {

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
}  // namespace column

// The state texts of column 5.
namespace state {
inline constexpr const char* preparing = "准备中...";
inline constexpr const char* downloading = "下载中...";
inline constexpr const char* reconnecting = "重新连接中...";
inline constexpr const char* unreadable = "解析出错";
inline constexpr const char* joining = "转码中...";
inline constexpr const char* done = "下载完成";
inline constexpr const char* failed = "下载失败";
}  // namespace state

// One task list: rows of ten text cells addressed by row index (from 0) and column (0 to 9).
// Every operation is safe from any thread. A row that does not exist reads empty and ignores writes.
class TaskList {
public:
  static constexpr int columnCount = 10;
  using Row = std::array<std::string, columnCount>;

  virtual ~TaskList() = default;

  virtual int rowCount() const = 0;
  virtual std::string cell(int row, int column) const = 0;
  virtual void setCell(int row, int column, const std::string& text) = 0;
  // Appends a row, numbers it in column 0 (its index + 1) and fills columns 1 to 9 from cells[1..9].
  // Returns the new row's index.
  virtual int addRow(const Row& cells) = 0;
  virtual void removeRow(int row) = 0;
};

// 1 when no row holds exactly text in column, 0 as soon as one does.
int textNotInColumn(const std::string& text, const TaskList& list, int column);

}  // namespace util
