/*
 * Paints a progress bar inside a table cell when the model gives a fraction for it, and leaves
 * other cells to the standard delegate. paint asks barFor to fill the bar's options, then draws
 * the cell's background without text and the bar on top.
 */
#include "shell/progressdelegate.h"

#include <cmath>

#include <QApplication>
#include <QPainter>
#include <QStyle>

#include "shell/tasklistmodel.h"

namespace shell {

bool ProgressDelegate::barFor(const QStyleOptionViewItem& option, const QModelIndex& index, QStyleOptionProgressBar& bar) {
  const QVariant fraction = index.data(TaskListModel::fractionRole);
  // Without a fraction the bar is left untouched, and false tells the caller to draw the plain
  // cell.
  if (!fraction.isValid()) return false;
  bar.rect = option.rect.adjusted(1, 1, -1, -1);
  bar.state = option.state | QStyle::State_Horizontal;
  bar.direction = option.direction;
  bar.fontMetrics = option.fontMetrics;
  bar.palette = option.palette;
  bar.minimum = 0;
  bar.maximum = 1000;
  // Bars take whole numbers, so 0.6 becomes 600 of 1000. Rounding keeps a product just under a
  // whole number from losing a step.
  bar.progress = static_cast<int>(std::lround(fraction.toDouble() * 1000));
  bar.text = index.data(Qt::DisplayRole).toString();
  bar.textVisible = true;
  bar.textAlignment = Qt::AlignCenter;
  return true;
}

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem item = option;
  initStyleOption(&item, index);
  QStyleOptionProgressBar bar;
  if (!barFor(item, index, bar)) {
    // The base class gets the original option, as it fills in its own copy.
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // The row's selection and focus are drawn first, the bar over them.
  item.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
  bar.text = item.fontMetrics.elidedText(bar.text, Qt::ElideRight, bar.rect.width() - 4);
  style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
}

}  // namespace shell
