/*
 * Shows a task list as a Qt table and describes it to assistive tools as if the hidden columns did
 * not exist. A factory installed with the first table gives Qt an accessible table, which makes
 * cell interfaces on request and caches them until the model changes. Its children are numbered
 * row by row over the shown columns, the header row first. The view's own focus and selection
 * events name cells by the same numbering, worked out in accessibleChild(), so that method,
 * child() and indexOfChild() must change together.
 */
#include "shell/tasktable.h"

#include <algorithm>
#include <map>
#include <utility>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPainter>
#include <QStyle>
#include <QPointer>
#include <QScrollBar>
#include <QStyleOptionFocusRect>

#include "shell/progressdelegate.h"
#include "shell/rowactions.h"

namespace shell {

namespace {

// What a screen reader announces for the list; the group box above each one says only "任务列表".
QString accessibleListName(util::ListKind kind) {
  switch (kind) {
    case util::ListKind::Goods: return QStringLiteral("商品下载任务列表");
    case util::ListKind::Replay: return QStringLiteral("直播回放任务列表");
    // Leaves the switch for the return below it, which also serves a value outside the
    // enumeration.
    case util::ListKind::Live: break;
  }
  return QStringLiteral("直播视频任务列表");
}

// One cell of a shown column, or its column header (row -1), as assistive tools see it.
class AccessibleCell : public QAccessibleInterface, public QAccessibleTableCellInterface {
public:
  // Holds a position, not a task: the cell describes whatever row stands there when it is asked.
  // The column is the model's number, not the place on screen.
  AccessibleCell(TaskTable* table, int row, int column) : table_(table), row_(row), column_(column) {}

  // An assistive tool may keep a cell after its table, row or column has gone, so the other
  // methods ask this before they use the table. A header's row of -1 passes the row test.
  bool isValid() const override {
    return table_ && !table_->isColumnHidden(column_) && row_ < table_->model()->rowCount() &&
           column_ < table_->model()->columnCount();
  }
  // With no QObject behind it, a cell is tracked by the ID it gets when AccessibleTaskTable
  // registers it.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return table_ ? table_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(table_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }

  QString text(QAccessible::Text kind) const override {
    // Name and value are the same text, the one the view displays; for the progress column that
    // includes the figures.
    if (!isValid() || (kind != QAccessible::Name && kind != QAccessible::Value)) return QString();
    if (header()) return table_->model()->headerData(column_, Qt::Horizontal).toString();
    return table_->model()->index(row_, column_).data().toString();
  }
  void setText(QAccessible::Text, const QString&) override {}

  QRect rect() const override {
    if (!isValid()) return QRect();
    if (header()) {
      QHeaderView* head = table_->horizontalHeader();
      // The section's position already allows for horizontal scrolling, so it is negative for a
      // column scrolled off to the left.
      const QRect section(head->sectionViewportPosition(column_), 0, head->sectionSize(column_), head->height());
      return QRect(head->viewport()->mapToGlobal(section.topLeft()), section.size());
    }
    const QRect cell = table_->visualRect(table_->model()->index(row_, column_));
    // visualRect() answers in viewport coordinates, while accessibility expects those of the
    // screen.
    return QRect(table_->viewport()->mapToGlobal(cell.topLeft()), cell.size());
  }
  QAccessible::Role role() const override { return header() ? QAccessible::ColumnHeader : QAccessible::Cell; }
  QAccessible::State state() const override {
    QAccessible::State state;
    // Settled first, because what follows uses table_, which may be null by now.
    if (!isValid()) {
      state.invalid = true;
      return state;
    }
    // In screen coordinates like rect(), so that the two can be compared for the offscreen flag.
    const QRect shown = QRect(table_->viewport()->mapToGlobal(QPoint(0, 0)), table_->viewport()->size());
    if (!header()) {
      state.selectable = true;
      state.focusable = true;
      state.selected = isSelected();
      const QModelIndex index = table_->model()->index(row_, column_);
      // The current cell counts as focused just while the table itself has the keyboard.
      state.focused = table_->hasFocus() && table_->currentIndex() == index;
      if (!rect().intersects(shown)) state.offscreen = true;
    }
    return state;
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    // The cast to the exact base matters: the class has two bases at different addresses, and a
    // void pointer no longer tells which one it points to.
    return type == QAccessible::TableCellInterface ? static_cast<QAccessibleTableCellInterface*>(this) : nullptr;
  }

  bool isSelected() const override {
    // Selection goes by whole rows, so a cell is selected when its row is.
    return !header() && isValid() && table_->selectionModel() &&
           table_->selectionModel()->isRowSelected(row_, QModelIndex());
  }
  QList<QAccessibleInterface*> columnHeaderCells() const override {
    QList<QAccessibleInterface*> cells;
    if (QAccessibleInterface* tableInterface = table())
      if (QAccessibleInterface* head = tableInterface->child(columnIndex())) cells << head;
    return cells;
  }
  QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
  // The position among the shown columns in screen order. With columns 3 and 8 hidden, column 9 is
  // at position 7.
  int columnIndex() const override {
    if (!table_) return -1;
    const std::vector<int> shown = table_->shownColumns();
    const auto at = std::find(shown.begin(), shown.end(), column_);
    return at == shown.end() ? -1 : static_cast<int>(at - shown.begin());
  }
  int rowIndex() const override { return row_; }
  int columnExtent() const override { return 1; }
  int rowExtent() const override { return 1; }
  QAccessibleInterface* table() const override { return parent(); }

  bool header() const { return row_ < 0; }
  int row() const { return row_; }
  int column() const { return column_; }

private:
  // Becomes null when the table is destroyed, which a cell may outlive.
  QPointer<TaskTable> table_;
  int row_;
  int column_;
};

// The table as assistive tools see it: a header row and the rows, over the shown columns only.
class AccessibleTaskTable : public QAccessibleWidget, public QAccessibleTableInterface {
public:
  explicit AccessibleTaskTable(TaskTable* table) : QAccessibleWidget(table, QAccessible::Table) {}
  // QAccessible owns the registered cells and would keep them after the table's interface has
  // gone.
  ~AccessibleTaskTable() override { forgetCells(); }

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  // The extra row is the header: 5 tasks over 8 shown columns make 48 children.
  int childCount() const override { return (rowCount() + 1) * columnCount(); }
  QAccessibleInterface* child(int index) const override {
    const int columns = columnCount();
    if (index < 0 || columns == 0 || index >= childCount()) return nullptr;
    // With 8 shown columns, child 19 is row 19 / 8 - 1 = 1 at position 19 % 8 = 3, which is column
    // 4 when column 3 is hidden. Children 0 to 7 get row -1, the header.
    return cell(index / columns - 1, table()->shownColumns()[static_cast<std::size_t>(index % columns)]);
  }
  // The inverse of child(). The cast turns away interfaces of other kinds, and the parent test
  // turns away cells of another table.
  int indexOfChild(const QAccessibleInterface* child) const override {
    const auto* cell = dynamic_cast<const AccessibleCell*>(child);
    if (!cell || cell->parent() != this) return -1;
    const int column = cell->columnIndex();
    return column < 0 ? -1 : (cell->row() + 1) * columnCount() + column;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    // The point arrives in screen coordinates, and indexAt() wants those of the viewport.
    const QPoint inView = table()->viewport()->mapFromGlobal(QPoint(x, y));
    const QModelIndex index = table()->indexAt(inView);
    if (index.isValid() && !table()->isColumnHidden(index.column())) return cell(index.row(), index.column());
    return nullptr;
  }

  QAccessibleInterface* caption() const override { return nullptr; }
  QAccessibleInterface* summary() const override { return nullptr; }
  // Unlike child(), row 0 here is the first task, not the header. The column is a position among
  // the shown ones and is turned into the model's number.
  QAccessibleInterface* cellAt(int row, int column) const override {
    const std::vector<int> shown = table()->shownColumns();
    if (row < 0 || row >= rowCount() || column < 0 || column >= static_cast<int>(shown.size())) return nullptr;
    return cell(row, shown[static_cast<std::size_t>(column)]);
  }
  // Whole rows are selected, so each selected row counts once for every shown column.
  int selectedCellCount() const override { return selectedRowCount() * columnCount(); }
  QList<QAccessibleInterface*> selectedCells() const override {
    QList<QAccessibleInterface*> cells;
    for (const int row : selectedRows())
      for (int column = 0; column < columnCount(); ++column) cells << cellAt(row, column);
    return cells;
  }
  QString columnDescription(int column) const override {
    const std::vector<int> shown = table()->shownColumns();
    if (column < 0 || column >= static_cast<int>(shown.size())) return QString();
    return table()->model()->headerData(shown[static_cast<std::size_t>(column)], Qt::Horizontal).toString();
  }
  QString rowDescription(int) const override { return QString(); }
  // Rows are the unit of selection, so no column is ever reported as selected and the column calls
  // below refuse.
  int selectedColumnCount() const override { return 0; }
  int selectedRowCount() const override { return static_cast<int>(table()->selectedRowIndices().size()); }
  int columnCount() const override { return static_cast<int>(table()->shownColumns().size()); }
  int rowCount() const override { return table()->model() ? table()->model()->rowCount() : 0; }
  QList<int> selectedColumns() const override { return {}; }
  QList<int> selectedRows() const override {
    QList<int> rows;
    for (const int row : table()->selectedRowIndices()) rows << row;
    return rows;
  }
  bool isColumnSelected(int) const override { return false; }
  bool isRowSelected(int row) const override {
    return table()->selectionModel() && table()->selectionModel()->isRowSelected(row, QModelIndex());
  }
  bool selectRow(int row) override {
    if (row < 0 || row >= rowCount() || !table()->selectionModel()) return false;
    // Select without Clear adds the row to the selection and leaves the others as they are. The
    // Rows flag extends it over all columns, hidden ones included.
    table()->selectionModel()->select(table()->model()->index(row, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    return true;
  }
  bool selectColumn(int) override { return false; }
  bool unselectRow(int row) override {
    if (row < 0 || row >= rowCount() || !table()->selectionModel()) return false;
    table()->selectionModel()->select(table()->model()->index(row, 0),
                                      QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    return true;
  }
  bool unselectColumn(int) override { return false; }
  // Rows come and go: the cells are made afresh when next asked for.
  void modelChange(QAccessibleTableModelChangeEvent*) override { forgetCells(); }

private:
  // The constructor accepts nothing but a TaskTable, so the cast holds.
  TaskTable* table() const { return static_cast<TaskTable*>(widget()); }

  // The key is the model's column, with row -1 for a header. IDs are cached rather than pointers:
  // if QAccessible no longer knows an ID, the lookup gives null and a fresh cell replaces the
  // entry.
  QAccessibleInterface* cell(int row, int column) const {
    const std::pair<int, int> key(row, column);
    if (const auto known = cells_.find(key); known != cells_.end())
      if (QAccessibleInterface* cell = QAccessible::accessibleInterface(known->second)) return cell;
    auto* cell = new AccessibleCell(table(), row, column);
    cells_[key] = QAccessible::registerAccessibleInterface(cell);
    return cell;
  }

  void forgetCells() {
    // Deletes the cell as well as its registration, so pointers handed out earlier must not be
    // used after this.
    for (const auto& [key, id] : cells_) QAccessible::deleteAccessibleInterface(id);
    cells_.clear();
  }

  // Mutable because the const queries create cells on demand.
  mutable std::map<std::pair<int, int>, QAccessible::Id> cells_;
};

// Qt asks each installed factory in turn; null leaves the object to the others. The returned
// interface passes to Qt, which deletes it.
QAccessibleInterface* taskTableInterface(const QString& className, QObject* object) {
  if (className == QLatin1String(TaskTable::staticMetaObject.className()) && object && object->isWidgetType())
    return new AccessibleTaskTable(static_cast<TaskTable*>(object));
  return nullptr;
}

}  // namespace

TaskTable::TaskTable(TaskListModel* model, util::ListKind kind, QWidget* parent)
    : QTableView(parent), model_(model), rowActions_(new RowActions(this, kind == util::ListKind::Goods)) {
  // A function's static is initialised once, so the factory is installed a single time however
  // many tables are made.
  static const bool factoryInstalled = (QAccessible::installFactory(&taskTableInterface), true);
  (void)factoryInstalled;
  // Must come before the column loop: the header has no sections until a model is set, and hiding
  // or sizing a missing section has no effect.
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
  // Joins signal to signal, so whoever listens to the model hears the requests without knowing the
  // table.
  connect(rowActions_, &RowActions::requested, model, &TaskListModel::rowActionRequested);
  // A view does not take ownership of a column's delegate.
  setItemDelegateForColumn(util::column::progress, new ProgressDelegate(this));
  for (int c = 0; c < util::TaskList::columnCount; ++c) {
    const int width = TaskListModel::column(kind, c).width;
    // A hidden column stays in the model, so its cells can still be read by column number.
    if (width == 0)
      setColumnHidden(c, true);
    else
      setColumnWidth(c, width);
  }
}

// Asks for the height of the header, four rows, the horizontal scroll bar and the frame; the width
// is the base class's. With a font 16 pixels high a row is set to 22, so the rows take 88.
QSize TaskTable::sizeHint() const {
  const QSize wide = QTableView::sizeHint();
  const int rows = 4;
  return {wide.width(), horizontalHeader()->sizeHint().height() + rows * verticalHeader()->defaultSectionSize() +
                            horizontalScrollBar()->sizeHint().height() + 2 * frameWidth()};
}

std::vector<int> TaskTable::selectedRowIndices() const {
  std::vector<int> rows;
  // There is no selection model until a model has been set.
  if (!selectionModel()) return rows;
  for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
  // The selection lists rows by its ranges, not from top to bottom; sorting gives callers
  // ascending rows and lets unique() drop repeats, which it finds only side by side.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// Walks the header in screen order but returns the model's column numbers, so a moved column
// changes its place in the list and not its number.
std::vector<int> TaskTable::shownColumns() const {
  std::vector<int> shown;
  if (!model()) return shown;
  for (int visual = 0; visual < horizontalHeader()->count(); ++visual) {
    const int column = horizontalHeader()->logicalIndex(visual);
    if (!isColumnHidden(column)) shown.push_back(column);
  }
  return shown;
}

int TaskTable::accessibleChild(const QModelIndex& index) const {
  if (!index.isValid()) return -1;
  const std::vector<int> shown = shownColumns();
  const auto at = std::find(shown.begin(), shown.end(), index.column());
  if (at == shown.end()) return -1;
  // The inverse of child() for a task's cell: with 8 shown columns, row 2 at position 7 gives (2 +
  // 1) * 8 + 7 = 31, and child(31) leads back to row 2, position 7.
  return (index.row() + 1) * static_cast<int>(shown.size()) + static_cast<int>(at - shown.begin());
}

void TaskTable::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  // QTableView's own announcement counts the hidden columns too.
  if (QAccessible::isActive() && hasFocus()) {
    const int child = accessibleChild(current);
    // With no current cell, or one in a hidden column, nothing is announced.
    if (child >= 0) {
      QAccessibleEvent event(this, QAccessible::Focus);
      event.setChild(child);
      QAccessible::updateAccessibility(&event);
    }
  }
  // Passes over QTableView's version, which would announce the cell again under another number.
  // The base class still repaints and scrolls to the current cell.
  QAbstractItemView::currentChanged(current, previous);
}

void TaskTable::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  if (QAccessible::isActive()) {
    const auto announce = [this](const QItemSelection& range, QAccessible::Event kind) {
      // A selected row brings an index for each of its columns; those of hidden columns yield -1
      // and are skipped, so with 8 of 10 columns shown a row makes 8 events.
      for (const QModelIndex& index : range.indexes()) {
        const int child = accessibleChild(index);
        if (child < 0) continue;
        QAccessibleEvent event(this, kind);
        event.setChild(child);
        QAccessible::updateAccessibility(&event);
      }
    };
    announce(selected, QAccessible::SelectionAdd);
    announce(deselected, QAccessible::SelectionRemove);
  }
  // Goes past QTableView for the same reason as in currentChanged(); the base class repaints the
  // cells concerned.
  QAbstractItemView::selectionChanged(selected, deselected);
}

void TaskTable::paintEvent(QPaintEvent* event) {
  QTableView::paintEvent(event);
  // With a current cell the usual drawing marks the focus. Without one, as in an empty list,
  // nothing would show that the table has the keyboard, so a frame is drawn round the whole
  // viewport.
  if (!hasFocus() || currentIndex().isValid()) return;
  QPainter painter(viewport());
  QStyleOptionFocusRect focus;
  focus.initFrom(this);
  // One pixel in on each side keeps the frame clear of the viewport's edge.
  focus.rect = viewport()->rect().adjusted(1, 1, -1, -1);
  focus.backgroundColor = palette().color(QPalette::Base);
  style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
}

}  // namespace shell
