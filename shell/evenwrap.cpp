#include "shell/evenwrap.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QStyle>

namespace shell {

namespace {

constexpr int tallEnough = 1 << 20;

int textHeight(const QLabel* label, const QString& text, int width) {
  return label->fontMetrics()
      .boundingRect(QRect(0, 0, width, tallEnough), Qt::TextWordWrap | label->alignment(), text)
      .height();
}

// The text with each numbered step held together (word joiners between its characters, a no-break
// space after its number), so that a line breaks only at the space before a step.
QString stepsHeldTogether(const QString& text) {
  QString held;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    const bool afterNumber = c == u' ' && i >= 2 && text[i - 1] == u'.' && text[i - 2].isDigit();
    held += afterNumber ? QChar(0x00A0) : c;
    if (c != u' ' && i + 1 < text.size() && text[i + 1] != u' ') held += QChar(0x2060);
  }
  return held;
}

// What is drawn: the steps held together when that needs no more lines than the text itself.
QString drawnText(const QLabel* label) {
  const int full = label->contentsRect().width();
  const QString held = stepsHeldTogether(label->text());
  return textHeight(label, held, full) <= textHeight(label, label->text(), full) ? held : label->text();
}

int evenWidth(const QLabel* label, const QString& text) {
  const int full = label->contentsRect().width();
  if (full <= 1 || text.isEmpty()) return full;
  const int height = textHeight(label, text, full);
  if (height <= label->fontMetrics().height()) return full;
  // The height only grows as the width shrinks, so the narrowest width of the same height is found by halving.
  int narrow = 1, wide = full;
  while (narrow < wide) {
    const int middle = narrow + (wide - narrow) / 2;
    if (textHeight(label, text, middle) <= height)
      wide = middle;
    else
      narrow = middle + 1;
  }
  return wide;
}

// Draws the label in place of its own painting; the label keeps its size, text and everything else.
class EvenPainter : public QObject {
public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    auto* label = static_cast<QLabel*>(watched);
    QPainter painter(label);
    const QString text = drawnText(label);
    QRect area = label->contentsRect();
    area.setWidth(evenWidth(label, text));
    const int flags = QStyle::visualAlignment(label->layoutDirection(), label->alignment()) | Qt::TextWordWrap;
    label->style()->drawItemText(&painter, area, flags, label->palette(), label->isEnabled(), text,
                                 label->foregroundRole());
    return true;
  }
};

}  // namespace

void wrapEvenly(QLabel* label) {
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->installEventFilter(new EvenPainter(label));
}

}  // namespace shell
