#include "shell/tasklistmodel.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <QMetaObject>
#include <QThread>

#include "shell/progresstext.h"

namespace shell {

// What the writers have changed since the last sync, shared with the store's listener.
struct TaskListModel::Relay {
  std::mutex mutex;
  TaskListModel* model = nullptr;
  QThread* home = nullptr;
  bool pending = false;       // a sync has been asked for
  bool resetNeeded = false;   // a row went on another thread: rebuild the copy
  bool compareAll = false;    // a row went here: marks taken before it may name shifted rows
  std::vector<bool> dirty;    // rows with a changed cell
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

TaskListModel::TaskListModel(util::MemoryTaskList& store, util::ListKind kind, QObject* parent)
    : QAbstractTableModel(parent), store_(store), kind_(kind), relay_(std::make_shared<Relay>()) {
  relay_->model = this;
  relay_->home = thread();
  syncTimer_.setSingleShot(true);
  syncTimer_.setInterval(syncIntervalMs);
  connect(&syncTimer_, &QTimer::timeout, this, &TaskListModel::sync);
  figuresTimer_.setInterval(figuresIntervalMs);
  connect(&figuresTimer_, &QTimer::timeout, this, &TaskListModel::refreshFigures);
  figuresTimer_.start();

  std::weak_ptr<Relay> weak = relay_;
  store_.setListener([weak](util::MemoryTaskList::Change change, int row, int) {
    if (const auto relay = weak.lock()) noteChange(*relay, change, row);
  });
  resetFromStore();
}

TaskListModel::~TaskListModel() {
  std::lock_guard lock(relay_->mutex);
  relay_->model = nullptr;
}

TaskListModel::Column TaskListModel::column(util::ListKind kind, int index) {
  if (index < 0 || index >= util::TaskList::columnCount) return {"", 0};
  Column result = columns[static_cast<std::size_t>(index)];
  if (index == util::column::productId && kind == util::ListKind::Goods) result.header = "GID";
  return result;
}

void TaskListModel::noteChange(Relay& relay, util::MemoryTaskList::Change change, int row) {
  using Change = util::MemoryTaskList::Change;
  const bool here = QThread::currentThread() == relay.home;
  TaskListModel* model = nullptr;
  {
    std::lock_guard lock(relay.mutex);
    if (!relay.model) return;
    if (change == Change::CellChanged && row >= 0) {
      if (relay.dirty.size() <= static_cast<std::size_t>(row)) relay.dirty.resize(static_cast<std::size_t>(row) + 1);
      relay.dirty[static_cast<std::size_t>(row)] = true;
    } else if (change == Change::Removed) {
      (here ? relay.compareAll : relay.resetNeeded) = true;
    }
    if (change == Change::Removed && here) {
      model = relay.model;
    } else if (!relay.pending) {
      relay.pending = true;
      // Posting under the lock keeps the model alive until the event is queued.
      QMetaObject::invokeMethod(relay.model, &TaskListModel::scheduleSync, Qt::QueuedConnection);
    }
  }
  // A removal on the window's thread is mirrored at once, so that the view's rows never stand for
  // other rows of the store; the model dies only on this thread, so it is still there.
  if (model) model->removeCopiedRow(row);
}

void TaskListModel::removeCopiedRow(int row) {
  if (row >= 0 && row < static_cast<int>(rows_.size())) {
    beginRemoveRows(QModelIndex(), row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
  }
  std::lock_guard lock(relay_->mutex);
  if (!relay_->pending) {
    relay_->pending = true;
    QMetaObject::invokeMethod(this, &TaskListModel::scheduleSync, Qt::QueuedConnection);
  }
}

void TaskListModel::scheduleSync() {
  if (!syncTimer_.isActive()) syncTimer_.start();
}

TaskListModel::Row TaskListModel::readRow(int row) const {
  util::TaskList::Row cells = store_.row(row);
  Row result;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    result.cells[c].text = std::move(cells[c]);
    result.cells[c].shown = QString::fromStdString(result.cells[c].text);
  }
  refreshProgress(row, result);
  return result;
}

namespace {

bool running(const std::string& stateCell) {
  const std::optional<util::TaskState> state = util::stateFromText(stateCell);
  return state && !util::isEndState(*state) && *state != util::TaskState::Preparing;
}

}  // namespace

bool TaskListModel::refreshProgress(int row, Row& copy) const {
  if (const std::optional<util::Task> task = store_.taskAt(row)) copy.figures = util::figuresOf(*task);
  const QString shown = progresstext::shownText(copy.cells[util::column::progress].shown, copy.figures,
                                                running(copy.cells[util::column::state].text));
  if (shown == copy.progressShown) return false;
  copy.progressShown = shown;
  return true;
}

void TaskListModel::refreshFigures() {
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
    Row& row = rows_[static_cast<std::size_t>(r)];
    if (!running(row.cells[util::column::state].text)) continue;
    if (refreshProgress(r, row)) emit dataChanged(index(r, util::column::progress), index(r, util::column::progress));
  }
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
  bool reset, compareAll;
  std::vector<bool> dirty;
  {
    // Taken before reading the store, so that a write racing with this sync asks for the next one.
    std::lock_guard lock(relay_->mutex);
    relay_->pending = false;
    reset = std::exchange(relay_->resetNeeded, false);
    compareAll = std::exchange(relay_->compareAll, false);
    dirty.swap(relay_->dirty);
  }
  const int storeRows = store_.rowCount();
  if (reset || storeRows < static_cast<int>(rows_.size())) {
    resetFromStore();
    return;
  }

  int firstRow = -1, lastRow = -1, firstColumn = util::TaskList::columnCount, lastColumn = -1;
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
    if (!compareAll && (static_cast<std::size_t>(r) >= dirty.size() || !dirty[static_cast<std::size_t>(r)]))
      continue;
    auto& row = rows_[static_cast<std::size_t>(r)];
    util::TaskList::Row cells = store_.row(r);
    bool changed = false;
    for (int c = 0; c < util::TaskList::columnCount; ++c) {
      auto& cell = row.cells[static_cast<std::size_t>(c)];
      std::string& text = cells[static_cast<std::size_t>(c)];
      if (text == cell.text) continue;
      cell.shown = QString::fromStdString(text);
      cell.text = std::move(text);
      if (firstRow < 0) firstRow = r;
      lastRow = r;
      firstColumn = std::min(firstColumn, c);
      lastColumn = std::max(lastColumn, c);
      changed = true;
    }
    // A changed state or progress cell comes with the figures the task had then.
    if (changed && refreshProgress(r, row)) {
      if (firstRow < 0) firstRow = r;
      lastRow = r;
      firstColumn = std::min(firstColumn, static_cast<int>(util::column::progress));
      lastColumn = std::max(lastColumn, static_cast<int>(util::column::progress));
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
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  const bool progress = index.column() == util::column::progress;
  if (role == fractionRole) {
    if (!progress || kind_ == util::ListKind::Live) return {};
    const std::optional<double> part = progresstext::fraction(row.cells[util::column::progress].shown);
    return part ? QVariant(*part) : QVariant();
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  if (progress) return row.progressShown;
  return row.cells[static_cast<std::size_t>(index.column())].shown;
}

QVariant TaskListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return QString::fromUtf8(column(kind_, section).header);
}

}  // namespace shell
