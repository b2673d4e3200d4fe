#include "shell/tasklistmodel.h"

#include <algorithm>
#include <mutex>

#include <QMetaObject>
#include <QThread>

namespace shell {

struct TaskListModel::Relay {
  std::mutex mutex;
  TaskListModel* model = nullptr;
  QThread* home = nullptr;
  std::atomic<bool> pending{false};
  std::atomic<bool> resetNeeded{false};
};

namespace {

constexpr std::array<TaskListModel::Column, util::TaskList::columnCount> columns{{
    {"序号", 40},
    {"类型", 50},
    {"网址", 200},
    {"视频", 0},
    {"保存文件名", 100},
    {"状态", 80},
    {"进度", 150},
    {"格式", 60},
    {"临时文件名", 0},
    {"PID", 60},
}};

}  // namespace

TaskListModel::TaskListModel(util::MemoryTaskList& store, Kind kind, QObject* parent)
    : QAbstractTableModel(parent), store_(store), kind_(kind), relay_(std::make_shared<Relay>()) {
  relay_->model = this;
  relay_->home = thread();
  syncTimer_.setSingleShot(true);
  syncTimer_.setInterval(syncIntervalMs);
  connect(&syncTimer_, &QTimer::timeout, this, &TaskListModel::sync);

  std::weak_ptr<Relay> weak = relay_;
  store_.setListener([weak](util::MemoryTaskList::Change change, int row, int) {
    const auto relay = weak.lock();
    if (!relay) return;
    if (QThread::currentThread() == relay->home) {
      // The model dies on this thread only, so it cannot go while this call runs; no lock is held
      // because the view's reaction may write to the store again.
      TaskListModel* model;
      {
        std::lock_guard lock(relay->mutex);
        model = relay->model;
      }
      if (model) model->onStoreChanged(change, row);
      return;
    }
    std::lock_guard lock(relay->mutex);
    if (relay->model) relay->model->onStoreChanged(change, row);
  });
  resetFromStore();
}

TaskListModel::~TaskListModel() {
  std::lock_guard lock(relay_->mutex);
  relay_->model = nullptr;
}

TaskListModel::Column TaskListModel::column(Kind kind, int index) {
  if (index < 0 || index >= util::TaskList::columnCount) return {"", 0};
  Column result = columns[static_cast<std::size_t>(index)];
  if (index == 9 && kind == Kind::Goods) result.header = "GID";
  return result;
}

void TaskListModel::onStoreChanged(util::MemoryTaskList::Change change, int row) {
  // Only rows removed here can shift the copy's indices under the view, so they are mirrored at
  // once; a removal on another thread makes the next sync rebuild the copy.
  if (change == util::MemoryTaskList::Change::Removed) {
    if (QThread::currentThread() != relay_->home) {
      relay_->resetNeeded.store(true);
    } else if (row >= 0 && row < static_cast<int>(rows_.size())) {
      beginRemoveRows(QModelIndex(), row, row);
      rows_.erase(rows_.begin() + row);
      endRemoveRows();
      return;
    }
  }
  if (!relay_->pending.exchange(true))
    QMetaObject::invokeMethod(this, &TaskListModel::scheduleSync, Qt::QueuedConnection);
}

void TaskListModel::scheduleSync() {
  if (!syncTimer_.isActive()) syncTimer_.start();
}

TaskListModel::Row TaskListModel::readRow(int row) const {
  Row result;
  for (int c = 0; c < util::TaskList::columnCount; ++c) {
    auto& cell = result[static_cast<std::size_t>(c)];
    cell.text = store_.cell(row, c);
    cell.shown = QString::fromStdString(cell.text);
  }
  return result;
}

void TaskListModel::resetFromStore() {
  beginResetModel();
  rows_.clear();
  const int count = store_.rowCount();
  rows_.reserve(static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) rows_.push_back(readRow(r));
  endResetModel();
}

void TaskListModel::sync() {
  syncTimer_.stop();
  // Cleared before reading, so that a write racing with this sync schedules the next one.
  relay_->pending.store(false);
  const int storeRows = store_.rowCount();
  if (relay_->resetNeeded.exchange(false) || storeRows < static_cast<int>(rows_.size())) {
    resetFromStore();
    return;
  }

  int firstRow = -1, lastRow = -1, firstColumn = util::TaskList::columnCount, lastColumn = -1;
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
    auto& row = rows_[static_cast<std::size_t>(r)];
    for (int c = 0; c < util::TaskList::columnCount; ++c) {
      auto& cell = row[static_cast<std::size_t>(c)];
      std::string text = store_.cell(r, c);
      if (text == cell.text) continue;
      cell.shown = QString::fromStdString(text);
      cell.text = std::move(text);
      if (firstRow < 0) firstRow = r;
      lastRow = r;
      firstColumn = std::min(firstColumn, c);
      lastColumn = std::max(lastColumn, c);
    }
  }
  if (firstRow >= 0) emit dataChanged(index(firstRow, firstColumn), index(lastRow, lastColumn));

  const int known = static_cast<int>(rows_.size());
  if (storeRows > known) {
    beginInsertRows(QModelIndex(), known, storeRows - 1);
    for (int r = known; r < storeRows; ++r) rows_.push_back(readRow(r));
    endInsertRows();
  }
}

int TaskListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TaskListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : util::TaskList::columnCount;
}

QVariant TaskListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  return rows_[static_cast<std::size_t>(index.row())][static_cast<std::size_t>(index.column())].shown;
}

QVariant TaskListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return QString::fromUtf8(column(kind_, section).header);
}

}  // namespace shell
