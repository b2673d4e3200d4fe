#include "shell/tasktable.h"

#include <algorithm>

#include <QHeaderView>
#include <QItemSelectionModel>

namespace shell {

namespace {

// What a screen reader announces for the list; the group box above each one says only "任务列表".
QString accessibleListName(TaskListModel::Kind kind) {
  switch (kind) {
    case TaskListModel::Kind::Goods: return QStringLiteral("商品下载任务列表");
    case TaskListModel::Kind::Replay: return QStringLiteral("直播回放任务列表");
    case TaskListModel::Kind::Live: break;
  }
  return QStringLiteral("直播视频任务列表");
}

}  // namespace

TaskTable::TaskTable(TaskListModel* model, TaskListModel::Kind kind, QWidget* parent)
    : QTableView(parent), model_(model) {
  setModel(model);
  setAccessibleName(accessibleListName(kind));
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab and Shift+Tab go on to the next control; the arrow keys move inside the list.
  setTabKeyNavigation(false);
  setWordWrap(false);
  setAlternatingRowColors(true);
  verticalHeader()->hide();
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setStretchLastSection(false);
  for (int c = 0; c < util::TaskList::columnCount; ++c) {
    const int width = TaskListModel::column(kind, c).width;
    if (width == 0)
      setColumnHidden(c, true);
    else
      setColumnWidth(c, width);
  }
}

std::vector<int> TaskTable::selectedRowIndices() const {
  std::vector<int> rows;
  if (!selectionModel()) return rows;
  for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

}  // namespace shell
