/*
 * Keeps a copy of a store's task rows for Qt's views and brings it up to date in batches. A write
 * enters note() on the writing thread and waits in a mutex-guarded relay; one queued call starts a
 * single-shot timer, and sync() then takes the whole queue and apply() replays it in order.
 * Changed cells collect in a span and new rows in added_, and publish() sends both to the view
 * before a removal shifts the row numbers. A second timer rereads the figures of running tasks.
 * Writer threads touch just the relay, while the copied rows belong to the model's thread.
 */
#include "shell/tasklistmodel.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <QMetaObject>
#include <QThread>

#include "shell/progresstext.h"

namespace shell {

// The writes since the last sync, in their order, shared with the store's listener.
struct TaskListModel::Relay {
  std::mutex mutex;
  TaskListModel* model = nullptr;
  // The thread the model was constructed on, set before the listener is registered and not changed
  // after, so settle() reads it without the lock.
  QThread* home = nullptr;
  bool pending = false;  // a sync has been asked for
  bool removal = false;  // a removal is among the writes
  std::vector<Write> writes;
  // Since the last removal (which moves the rows below it), the write of each row that has one: a
  // later write to the row is folded into it, so that a flood of writes keeps one per row.
  std::unordered_map<int, std::size_t> writeOfRow;
};

namespace {

// Indexed by the numbers in util::column, so the order here must follow them.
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

  // The listener holds the relay weakly: once the model has released it, lock() fails and the
  // notice is dropped. A call that already holds it keeps the relay alive and finds model null
  // instead.
  std::weak_ptr<Relay> weak = relay_;
  util::MemoryTaskList::Listener listener;
  listener.noted = [weak](const util::MemoryTaskList::Notice& notice) {
    if (const auto relay = weak.lock()) note(*relay, notice);
  };
  listener.settled = [weak] {
    if (const auto relay = weak.lock()) settle(*relay);
  };
  // Notices that arrive from here on wait in the relay, since sync() runs on this thread and
  // cannot start before the constructor has filled rows_.
  const std::vector<util::MemoryTaskList::Shown> shown = store_.listen(std::move(listener));
  rows_.reserve(shown.size());
  for (const auto& row : shown) rows_.push_back(copyOf(row.cells, row.figures));
}

TaskListModel::~TaskListModel() {
  // Taking the lock waits for a note() that is just posting to the model. Later ones see null, and
  // Qt discards events still queued for a destroyed object.
  std::lock_guard lock(relay_->mutex);
  relay_->model = nullptr;
}

TaskListModel::Column TaskListModel::column(util::ListKind kind, int index) {
  if (index < 0 || index >= util::TaskList::columnCount) return {"", 0};
  Column result = columns[static_cast<std::size_t>(index)];
  if (index == util::column::productId && kind == util::ListKind::Goods) result.header = "GID";
  return result;
}

// Runs on the thread that wrote to the store. Two changes of row 5 make one entry, the second
// overwriting cells of the first. After a removal of row 2 the same task is row 4, and its next
// change starts a new entry behind the removal.
void TaskListModel::note(Relay& relay, const util::MemoryTaskList::Notice& notice) {
  using Change = util::MemoryTaskList::Change;
  std::lock_guard lock(relay.mutex);
  if (!relay.model) return;
  if (notice.change == Change::Removed) {
    relay.removal = true;
    relay.writeOfRow.clear();
    relay.writes.push_back({notice.change, notice.taskId, notice.row, {}, {}});
  } else if (const auto folded = relay.writeOfRow.find(notice.row);
             notice.change == Change::Changed && folded != relay.writeOfRow.end()) {
    // The same task, as no row above it has gone since; an addition stays an addition.
    Write& earlier = relay.writes[folded->second];
    // The notice's named columns alone are taken over, so the other cells keep what the earlier
    // write brought.
    for (const int column : notice.columns)
      earlier.cells[static_cast<std::size_t>(column)] = notice.cells[static_cast<std::size_t>(column)];
    earlier.figures = notice.figures;
  } else {
    // The index is read before push_back, so it names the entry about to be added.
    relay.writeOfRow[notice.row] = relay.writes.size();
    relay.writes.push_back({notice.change, notice.taskId, notice.row, notice.cells, notice.figures});
  }
  // One posted call serves every write until sync() clears the flag, so a thousand writes queue a
  // single event.
  if (!relay.pending) {
    relay.pending = true;
    // Posting under the lock keeps the model alive until the event is queued.
    QMetaObject::invokeMethod(relay.model, &TaskListModel::scheduleSync, Qt::QueuedConnection);
  }
}

void TaskListModel::settle(Relay& relay) {
  // A removal on the window's thread is shown at once, so that the view's rows never stand for
  // other rows of the store after the call that removed one; the model dies only on this thread,
  // so it is still there.
  if (QThread::currentThread() != relay.home) return;
  // The pointer is fetched under the lock but used after it is released: sync() locks the same
  // mutex, which is not recursive.
  TaskListModel* model;
  {
    std::lock_guard lock(relay.mutex);
    model = relay.removal ? relay.model : nullptr;
  }
  if (model) model->sync();
}

void TaskListModel::scheduleSync() {
  // A running timer is not restarted, or steady writes would keep pushing the sync back.
  if (!syncTimer_.isActive()) syncTimer_.start();
}

void TaskListModel::sync() {
  syncTimer_.stop();
  // Slots called by apply() can remove a task on this thread and so come back here through
  // settle(). A nested apply() would alter rows_ between a begin and its end call.
  if (applying_) {
    // A write made while the view takes in the last sync's changes: the next sync brings it.
    scheduleSync();
    return;
  }
  std::vector<Write> writes;
  {
    // Flags and queue are reset under one lock, so a write that comes later posts a new call.
    // Swapping keeps the lock short: writers do not wait while the view is updated.
    std::lock_guard lock(relay_->mutex);
    relay_->pending = false;
    relay_->removal = false;
    relay_->writeOfRow.clear();
    writes.swap(relay_->writes);
  }
  applying_ = true;
  apply(writes);
  applying_ = false;
}

void TaskListModel::apply(const std::vector<Write>& writes) {
  Span span;
  for (const Write& write : writes) {
    switch (write.change) {
      case util::MemoryTaskList::Change::Inserted:
        // The write's row number is not used; a new row goes to the end.
        added_.push_back(copyOf(write.cells, write.figures));
        break;
      case util::MemoryTaskList::Change::Changed:
        changeCopied(write, span);
        break;
      case util::MemoryTaskList::Change::Removed:
        // The span's row numbers hold just until a row goes, and removeCopied() needs added_ empty
        // so that its row lies in rows_.
        publish(span);
        removeCopied(write);
        break;
    }
  }
  publish(span);
}

// Rows count through rows_ and on into added_: with 3 shown and 2 added, row 4 is added_[1].
int TaskListModel::locate(const Write& write) const {
  const int shown = static_cast<int>(rows_.size());
  const int count = shown + static_cast<int>(added_.size());
  const auto idAt = [&](int row) -> const std::string& {
    return row < shown ? rows_[static_cast<std::size_t>(row)].taskId()
                       : added_[static_cast<std::size_t>(row - shown)].taskId();
  };
  // The writes are taken in their order, so the row is the write's; the ID confirms it.
  if (write.row >= 0 && write.row < count && idAt(write.row) == write.taskId) return write.row;
  // An empty ID could match another row without one, so it is not searched for.
  if (write.taskId.empty()) return -1;
  for (int row = 0; row < count; ++row)
    if (idAt(row) == write.taskId) return row;
  return -1;
}

// The row must come from locate(), as there is no range check here. The reference lasts until its
// vector grows or loses rows.
TaskListModel::Row& TaskListModel::copied(int row) {
  const auto shown = rows_.size();
  const auto at = static_cast<std::size_t>(row);
  return at < shown ? rows_[at] : added_[at - shown];
}

void TaskListModel::changeCopied(const Write& write, Span& span) {
  const int at = locate(write);
  if (at < 0) return;
  Row& row = copied(at);
  const bool shown = at < static_cast<int>(rows_.size());
  bool changed = false;
  for (int c = 0; c < util::TaskList::columnCount; ++c) {
    Cell& cell = row.cells[static_cast<std::size_t>(c)];
    const std::string& text = write.cells[static_cast<std::size_t>(c)];
    if (text == cell.text) continue;
    cell.text = text;
    cell.shown = QString::fromStdString(text);
    changed = true;
    // A row still in added_ needs no dataChanged, because its insertion makes the view read it.
    if (shown) span.add(at, c);
  }
  // A changed state or progress cell comes with the figures the task had then.
  row.figures = write.figures;
  // refreshProgress() stands before the test of shown so that rows waiting in added_ get their new
  // text too. When figures alone changed, the text is left to refreshFigures().
  if (changed && refreshProgress(row) && shown) span.add(at, util::column::progress);
}

void TaskListModel::removeCopied(const Write& write) {
  const int at = locate(write);
  if (at < 0) return;
  beginRemoveRows(QModelIndex(), at, at);
  rows_.erase(rows_.begin() + at);
  endRemoveRows();
}

// Grows one bounding rectangle: cells (2,6) and (5,5) give rows 2 to 5 and columns 5 to 6. Cells
// inside it that did not change are merely read again.
void TaskListModel::Span::add(int row, int column) {
  if (firstRow < 0 || row < firstRow) firstRow = row;
  lastRow = std::max(lastRow, row);
  firstColumn = std::min(firstColumn, column);
  lastColumn = std::max(lastColumn, column);
}

void TaskListModel::publish(Span& span) {
  if (span.firstRow >= 0) emit dataChanged(index(span.firstRow, span.firstColumn), index(span.lastRow, span.lastColumn));
  span = {};
  if (added_.empty()) return;
  // New rows take the numbers after the last shown one: 10 shown and 3 added are announced as 10
  // to 12, before rows_ grows.
  const int first = static_cast<int>(rows_.size());
  beginInsertRows(QModelIndex(), first, first + static_cast<int>(added_.size()) - 1);
  std::move(added_.begin(), added_.end(), std::back_inserter(rows_));
  added_.clear();
  endInsertRows();
}

namespace {

// A cell whose text gives no state counts as not running, as does a task still preparing.
bool running(const std::string& stateCell) {
  const std::optional<util::TaskState> state = util::stateFromText(stateCell);
  return state && !util::isEndState(*state) && *state != util::TaskState::Preparing;
}

}  // namespace

// Both forms of a text are kept: the std::string is compared with the store's cells, and the
// QString goes to the view without a conversion at each paint.
TaskListModel::Row TaskListModel::copyOf(const util::TaskList::Row& cells, const util::TransferFigures& figures) {
  Row result;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    result.cells[c].text = cells[c];
    result.cells[c].shown = QString::fromStdString(cells[c]);
  }
  result.figures = figures;
  refreshProgress(result);
  return result;
}

bool TaskListModel::refreshProgress(Row& copy) {
  // Reads the state and progress cells and the figures, so all three must be set before the call.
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
    // Looked up by ID, as the store's row numbers may have moved on since the last sync.
    store_.read(row.taskId(), [&row](const util::Task& task) { row.figures = util::figuresOf(task); });
    if (refreshProgress(row)) emit dataChanged(index(r, util::column::progress), index(r, util::column::progress));
  }
}

QString TaskListModel::taskIdAt(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return {};
  return rows_[static_cast<std::size_t>(row)].cells[util::column::taskId].shown;
}

int TaskListModel::rowOf(const QString& taskId) const {
  // An empty ID would otherwise match a row that has none.
  if (taskId.isEmpty()) return -1;
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r)
    if (rows_[static_cast<std::size_t>(r)].cells[util::column::taskId].shown == taskId) return r;
  return -1;
}

std::optional<util::Task> TaskListModel::taskAt(int row) const {
  const QString id = taskIdAt(row);
  std::optional<util::Task> task;
  // Copies the task out, so the result does not depend on the store once read() has returned.
  if (!id.isEmpty()) store_.read(id.toStdString(), [&task](const util::Task& t) { task = t; });
  return task;
}

int TaskListModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: a valid parent is a cell, and cells have no rows below them.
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
    // Parsed from the plain cell, as progressShown has the figures appended.
    const std::optional<double> part = progresstext::fraction(row.cells[util::column::progress].shown);
    return part ? QVariant(*part) : QVariant();
  }
  // The tooltip repeats the cell's text, so one cut off by a narrow column can be read in full.
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  if (progress) return row.progressShown;
  return row.cells[static_cast<std::size_t>(index.column())].shown;
}

QVariant TaskListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return QString::fromUtf8(column(kind_, section).header);
}

}  // namespace shell
