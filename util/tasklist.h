#pragma once

#include <array>
#include <string>

namespace util {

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
