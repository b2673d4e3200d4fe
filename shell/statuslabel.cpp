#include "shell/statuslabel.h"

#include <QPainter>
#include <QPaintEvent>
#include <QStyle>

namespace shell {

StatusLabel::StatusLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setToolTip(text);
  // The bar's width decides how much shows, never the text.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void StatusLabel::showText(const QString& text) {
  setText(text);
  setToolTip(text);
}

QSize StatusLabel::sizeHint() const { return {0, QLabel::sizeHint().height()}; }

QSize StatusLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void StatusLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect room = contentsRect();
  // One line: a status text's line breaks would otherwise grow the bar.
  QString line = text();
  line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  const QString shown = fontMetrics().elidedText(line, Qt::ElideRight, room.width());
  style()->drawItemText(&painter, room, QStyle::visualAlignment(layoutDirection(), alignment()) | Qt::AlignVCenter,
                        palette(), isEnabled(), shown, foregroundRole());
}

}  // namespace shell
