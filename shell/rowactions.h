#pragma once

#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QPoint;

namespace shell {

class TaskTable;

// What can be done with one task from its row.
enum class RowAction {
  OpenFile,      // 打开文件: the recording, replay or clip; a product's folder
  ShowInFolder,  // 打开所在文件夹: the file manager showing the item selected
  CopyAddress,   // 复制网址: the captured page's address
  RetryFailed,   // 重新下载失败的文件: a product batch that ended 下载失败
};

// The context menu of a task list's rows, its keyboard shortcuts, and Enter or a double click on a
// finished row (its file opens). It decides what applies to a row; the window does it.
class RowActions : public QObject {
  Q_OBJECT

public:
  // withRetry: the list holds product tasks, whose failed files can be fetched again.
  RowActions(TaskTable* table, bool withRetry);

  // The menu for the row at index row of the view, its items enabled as they apply to its task.
  QMenu* menuForRow(int row);
  QMenu* menu() const { return menu_; }

signals:
  void requested(shell::RowAction action, const QString& taskId);

private:
  void showMenu(const QPoint& at);
  void trigger(RowAction action);
  void updateFor(int row);
  QString taskIdAt(int row) const;

  TaskTable* table_;
  QMenu* menu_;
  QAction* actions_[4] = {nullptr, nullptr, nullptr, nullptr};
};

}  // namespace shell
