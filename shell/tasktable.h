#pragma once

#include <vector>

#include <QTableView>

#include "shell/tasklistmodel.h"

namespace shell {

class RowActions;

// The list view of one task list: whole-row selection, the fixed column widths (0 hides a column).
// Assistive tools see the shown columns only: a hidden column is no column of theirs either.
class TaskTable : public QTableView {
  Q_OBJECT

public:
  TaskTable(TaskListModel* model, util::ListKind kind, QWidget* parent = nullptr);

  TaskListModel* taskModel() const { return model_; }
  // Its rows' context menu and shortcuts, whose requests the model passes on (rowActionRequested).
  RowActions* rowActions() const { return rowActions_; }
  // Indices of the selected rows, from the first to the last.
  std::vector<int> selectedRowIndices() const;

  // Room for the header and a few rows: the list takes what its page has left, and the page leaves
  // room below it for the preview strip without scrolling.
  QSize sizeHint() const override;

  // The model's columns that are shown, from left to right.
  std::vector<int> shownColumns() const;
  // The index of index's cell among the table's accessible children (a header row first, then the
  // rows, each over the shown columns); -1 for a cell of a hidden column.
  int accessibleChild(const QModelIndex& index) const;

protected:
  // Focus and selection are announced by the accessible children's own numbering.
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
  // A list with no row has no current cell to show the focus on: the list shows it itself.
  void paintEvent(QPaintEvent* event) override;

private:
  TaskListModel* model_;
  RowActions* rowActions_;
};

}  // namespace shell
