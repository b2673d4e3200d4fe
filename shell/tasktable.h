#pragma once

#include <vector>

#include <QTableView>

#include "shell/tasklistmodel.h"

namespace shell {

// The list view of one task list: whole-row selection, the fixed column widths (0 hides a column).
class TaskTable : public QTableView {
  Q_OBJECT

public:
  TaskTable(TaskListModel* model, TaskListModel::Kind kind, QWidget* parent = nullptr);

  TaskListModel* taskModel() const { return model_; }
  // Indices of the selected rows, from the first to the last.
  std::vector<int> selectedRowIndices() const;

private:
  TaskListModel* model_;
};

}  // namespace shell
