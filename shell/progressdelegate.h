#pragma once

#include <QStyleOptionProgressBar>
#include <QStyledItemDelegate>

namespace shell {

// The progress column: a bar with the cell's text where the task has a fraction (product batches,
// replays in repair mode: TaskListModel::fractionRole), the text alone where it has none.
class ProgressDelegate : public QStyledItemDelegate {
  Q_OBJECT

public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // The bar drawn for index, when it has a fraction; its progress counts in thousandths.
  static bool barFor(const QStyleOptionViewItem& option, const QModelIndex& index, QStyleOptionProgressBar& bar);
};

}  // namespace shell
