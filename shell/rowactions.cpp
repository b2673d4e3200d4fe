/*
 * Gives a task table its row menu, shortcuts and activation, and emits requested with an action
 * and a task ID for others to carry out. Menu and shortcuts share the same QAction objects, so
 * enabling one covers both. Whichever way the user comes in, updateFor first reads the row's task
 * from the store and enables what applies to it. The menu and trigger work on the table's current
 * row, which is why menuForRow makes the clicked row current before the menu opens.
 */
#include "shell/rowactions.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include <QAction>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QMenu>

#include "shell/tasktable.h"
#include "util/taskrecord.h"

namespace shell {

namespace {

// One menu entry with its shortcut, given either as a standard key or as an explicit combination.
// The constructor uses key when standard is UnknownKey.
struct ActionText {
  RowAction action;
  const char* text;
  QKeySequence::StandardKey standard;  // QKeySequence::UnknownKey: shortcut below
  QKeyCombination key;
};

// The order here is the order in the menu.
constexpr ActionText actionTexts[] = {
    {RowAction::OpenFile, "打开文件", QKeySequence::UnknownKey, Qt::CTRL | Qt::Key_O},
    {RowAction::ShowInFolder, "打开所在文件夹", QKeySequence::UnknownKey, Qt::CTRL | Qt::SHIFT | Qt::Key_O},
    {RowAction::CopyAddress, "复制网址", QKeySequence::Copy, {}},
    {RowAction::RetryFailed, "重新下载失败的文件", QKeySequence::UnknownKey, Qt::CTRL | Qt::Key_R},
};

// The error code overload reports a path that cannot be examined as false and does not throw.
bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

}  // namespace

RowActions::RowActions(TaskTable* table, bool withRetry) : QObject(table), table_(table), menu_(new QMenu(table)) {
  menu_->setObjectName(QStringLiteral("rowMenu"));
  menu_->setAccessibleName(QStringLiteral("任务操作"));
  for (const ActionText& entry : actionTexts) {
    // A list without retry has no such action, so updateFor and trigger test the pointer before
    // they use it.
    if (entry.action == RowAction::RetryFailed && !withRetry) continue;
    auto* action = new QAction(QString::fromUtf8(entry.text), table);
    action->setShortcut(entry.standard != QKeySequence::UnknownKey ? QKeySequence(entry.standard) : QKeySequence(entry.key));
    // The shortcuts work where the list has the focus, on its current row.
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    const RowAction which = entry.action;
    connect(action, &QAction::triggered, this, [this, which] { trigger(which); });
    // Adding the action to the table makes its shortcut work there; adding it to the menu shows
    // it.
    table->addAction(action);
    menu_->addAction(action);
    actions_[static_cast<int>(which)] = action;
  }
  table->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(table, &QWidget::customContextMenuRequested, this, &RowActions::showMenu);
  // The menu key and Shift+F10 open the menu of the current row, where the keyboard is.
  auto* menuKey = new QAction(table);
  menuKey->setShortcuts({QKeySequence(Qt::SHIFT | Qt::Key_F10)});
  menuKey->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  connect(menuKey, &QAction::triggered, this, [this] {
    const QModelIndex current = table_->currentIndex();
    const QRect cell = table_->visualRect(current);
    // The centre of the current cell leads showMenu back to the same row. With no current row
    // there is no cell, and the corner stands in.
    showMenu(current.isValid() ? cell.center() : QPoint(0, 0));
  });
  table->addAction(menuKey);
  // Enter and a double click open a finished task's file.
  connect(table, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
    // The task may have changed since the actions were last updated, so they are refreshed before
    // the enabled state is trusted.
    updateFor(index.row());
    if (actions_[static_cast<int>(RowAction::OpenFile)]->isEnabled()) emit requested(RowAction::OpenFile, taskIdAt(index.row()));
  });
}

// An empty string stands for no row, and callers treat it as no task.
QString RowActions::taskIdAt(int row) const {
  if (row < 0) return QString();
  return table_->model()->index(row, util::column::taskId).data().toString();
}

// Every action is set anew on each call. Without a task they are all disabled, so nothing carries
// over from the row before.
void RowActions::updateFor(int row) {
  std::optional<util::Task> task;
  const QString id = taskIdAt(row);
  if (!id.isEmpty()) {
    const util::MemoryTaskList& store = table_->taskModel()->store();
    store.read(id.toStdString(), [&task](const util::Task& t) { task = t; });
  }
  const bool ended = task && util::isEndState(util::stateOf(*task));
  // The saved file or folder is looked up on disk each time, so opening is disabled once it has
  // been moved or deleted.
  const bool saved = ended && exists(util::savedPathOf(*task));
  const auto set = [this](RowAction action, bool on) {
    if (QAction* a = actions_[static_cast<int>(action)]) a->setEnabled(on);
  };
  set(RowAction::OpenFile, saved);
  set(RowAction::ShowInFolder, saved);
  set(RowAction::CopyAddress, task && !util::pageAddressOf(*task).empty());
  // The pointer refers to the local copy of the task, so it must not be kept beyond this function.
  // Retry needs a failed product with a list of failed files and a saved folder that still exists.
  const auto* product = task ? std::get_if<util::ProductTask>(&*task) : nullptr;
  set(RowAction::RetryFailed,
      product && product->state == util::TaskState::Failed && !product->failedFiles.empty() && exists(product->savedPath));
}

QMenu* RowActions::menuForRow(int row) {
  // The menu's row becomes the current one, which its items act on; a selection it belongs to stays.
  const QModelIndex index = table_->model()->index(row, table_->currentIndex().isValid() ? table_->currentIndex().column() : 0);
  if (index.isValid() && index.row() != table_->currentIndex().row())
    table_->selectionModel()->setCurrentIndex(
        index, table_->selectionModel()->isRowSelected(row, QModelIndex())
                   ? QItemSelectionModel::NoUpdate
                   : QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  updateFor(row);
  return menu_;
}

void RowActions::showMenu(const QPoint& at) {
  const QModelIndex index = table_->indexAt(at);
  // A click on the empty area below the rows falls back to the current row, and with none there is
  // no menu.
  const int row = index.isValid() ? index.row() : table_->currentIndex().row();
  if (row < 0) return;
  // The position is in the viewport's coordinates, not the table's, whose header would shift the
  // menu.
  menuForRow(row)->popup(table_->viewport()->mapToGlobal(at));
}

void RowActions::trigger(RowAction action) {
  const int row = table_->currentIndex().row();
  updateFor(row);
  // A shortcut on a row it does not apply to does nothing.
  QAction* own = actions_[static_cast<int>(action)];
  if (!own || !own->isEnabled()) return;
  // The ID is sent, not the row, as rows may move before the request is handled.
  const QString id = taskIdAt(row);
  if (!id.isEmpty()) emit requested(action, id);
}

}  // namespace shell
