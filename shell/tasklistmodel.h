#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QString>
#include <QTimer>

#include "shell/rowactions.h"
#include "util/memorytasklist.h"

namespace shell {

// Shows the rows of one task list. The store is the truth and may be written from any thread; the
// model keeps a copy for the view that the GUI thread brings up to date from the store's notices,
// taken in the order of the writes, at most once per sync interval however many writes arrive, so
// that a flood of progress writes cannot freeze the window. Each copied row knows its task ID, and
// the notices find their rows by it.
class TaskListModel : public QAbstractTableModel {
  Q_OBJECT

public:
  struct Column {
    const char* header;
    int width;  // 0 hides the column; its cells still hold data
  };
  static constexpr int stateColumn = util::column::state;
  static constexpr int syncIntervalMs = 30;
  // How often a running task's figures (bytes, rate), which no cell shows, are read again.
  static constexpr int figuresIntervalMs = 1000;
  // The progress column's fraction (progresstext::fraction) for the lists whose tasks have one,
  // as a double; nothing elsewhere.
  static constexpr int fractionRole = Qt::UserRole + 1;

  // Becomes the store's listener (a store has one) and copies its rows; other threads may be
  // writing to the store meanwhile.
  TaskListModel(util::MemoryTaskList& store, util::ListKind kind, QObject* parent = nullptr);
  ~TaskListModel() override;

  static Column column(util::ListKind kind, int index);

  util::MemoryTaskList& store() { return store_; }
  // The run directory whose Download/ holds the list's working files, for the views that look at
  // them; empty until the window sets it.
  const QString& runDir() const { return runDir_; }
  void setRunDir(const QString& runDir) { runDir_ = runDir; }

  // The task ID of the row the view shows at row, or empty; and the row that shows a task, or -1.
  QString taskIdAt(int row) const;
  int rowOf(const QString& taskId) const;
  // The store's task that the view's row shows, found by its ID, whatever the store's rows did
  // since the last sync.
  std::optional<util::Task> taskAt(int row) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

public slots:
  // Brings the copy up to date with the store now.
  void sync();

signals:
  // A row's action asked for by the user in a view of this list (RowActions), for the window to do.
  void rowActionRequested(shell::RowAction action, const QString& taskId);
  // A file a view of this list shows (a preview) was clicked: the window opens it.
  void openFileRequested(const QString& file);

private:
  struct Cell {
    std::string text;
    QString shown;
  };
  struct Row {
    std::array<Cell, util::TaskList::columnCount> cells;
    util::TransferFigures figures;
    QString progressShown;  // the progress cell followed by the figures
    const std::string& taskId() const { return cells[util::column::taskId].text; }
  };
  // The cells a sync changed, for one dataChanged: rows firstRow..lastRow, columns
  // firstColumn..lastColumn.
  struct Span {
    int firstRow = -1, lastRow = -1, firstColumn = util::TaskList::columnCount, lastColumn = -1;
    void add(int row, int column);
  };
  // A store's notice as the model keeps it until the next sync.
  struct Write {
    util::MemoryTaskList::Change change;
    std::string taskId;
    int row;
    util::TaskList::Row cells;  // none for a removal
    util::TransferFigures figures;
  };

  // Outlives the model inside the store's listener: a writer thread that finds the model gone
  // posts nothing.
  struct Relay;

  static void note(Relay& relay, const util::MemoryTaskList::Notice& notice);
  static void settle(Relay& relay);
  void scheduleSync();
  void apply(const std::vector<Write>& writes);
  // The copy of a write's row among the shown rows and then the ones added since the last sync;
  // -1 when there is none.
  int locate(const Write& write) const;
  Row& copied(int row);
  void changeCopied(const Write& write, Span& span);
  void removeCopied(const Write& write);
  // Tells the view of the changed cells, then of the rows added.
  void publish(Span& span);
  static Row copyOf(const util::TaskList::Row& cells, const util::TransferFigures& figures);
  // Renders the row's progress text from its cells and figures; whether that text changed.
  static bool refreshProgress(Row& copy);
  void refreshFigures();

  util::MemoryTaskList& store_;
  util::ListKind kind_;
  std::vector<Row> rows_;
  std::vector<Row> added_;  // rows added since the last sync, not yet shown
  bool applying_ = false;
  std::shared_ptr<Relay> relay_;
  QTimer syncTimer_;
  QTimer figuresTimer_;
  QString runDir_;
};

}  // namespace shell
