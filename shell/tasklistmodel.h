#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QString>
#include <QTimer>

#include "shell/rowactions.h"
#include "util/memorytasklist.h"

namespace shell {

// Shows the rows of one task list. The store is the truth and may be written from any thread; the
// model keeps a copy for the view that the GUI thread brings up to date, at most once per sync
// interval however many writes arrive, so that a flood of progress writes cannot freeze the window.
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

  // Sets the store's listener, so it must come before any other thread uses the store.
  TaskListModel(util::MemoryTaskList& store, util::ListKind kind, QObject* parent = nullptr);
  ~TaskListModel() override;

  static Column column(util::ListKind kind, int index);

  util::MemoryTaskList& store() { return store_; }
  // The run directory whose Download/ holds the list's working files, for the views that look at
  // them; empty until the window sets it.
  const QString& runDir() const { return runDir_; }
  void setRunDir(const QString& runDir) { runDir_ = runDir; }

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
  };

  // Outlives the model inside the store's listener: a writer thread that finds the model gone
  // posts nothing.
  struct Relay;

  static void noteChange(Relay& relay, util::MemoryTaskList::Change change, int row);
  void removeCopiedRow(int row);
  void scheduleSync();
  Row readRow(int row) const;
  // Reads the row's figures again and renders its progress text; whether that text changed.
  bool refreshProgress(int row, Row& copy) const;
  void refreshFigures();
  void resetFromStore();

  util::MemoryTaskList& store_;
  util::ListKind kind_;
  std::vector<Row> rows_;
  std::shared_ptr<Relay> relay_;
  QTimer syncTimer_;
  QTimer figuresTimer_;
  QString runDir_;
};

}  // namespace shell
