#include "shell/accessiblenames.h"

#include <QAbstractSpinBox>
#include <QBoxLayout>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace shell {

namespace {

bool isEditBox(const QWidget* widget) {
  return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget) ||
         qobject_cast<const QComboBox*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
         qobject_cast<const QPlainTextEdit*>(widget);
}

QString nameFromCaption(const QString& caption) {
  QString name = caption.trimmed();
  while (name.endsWith(u'：') || name.endsWith(u':')) name.chop(1);
  return name.trimmed();
}

void nameFromLabel(QWidget* control, QLayoutItem* before) {
  if (!before) return;
  if (auto* label = qobject_cast<QLabel*>(before->widget())) setAccessibleLabel(control, label);
}

bool wantsName(const QWidget* widget) { return widget && isEditBox(widget) && widget->accessibleName().isEmpty(); }

void nameInGrid(QGridLayout* grid) {
  for (int i = 0; i < grid->count(); ++i) {
    QWidget* control = grid->itemAt(i)->widget();
    if (!wantsName(control)) continue;
    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
    // The nearest filled cell to the left; an empty cell between them still counts as beside.
    for (int left = column - 1; left >= 0; --left) {
      if (QLayoutItem* item = grid->itemAtPosition(row, left)) {
        nameFromLabel(control, item);
        break;
      }
    }
  }
}

void nameInBox(QBoxLayout* box) {
  for (int i = 1; i < box->count(); ++i)
    if (wantsName(box->itemAt(i)->widget())) nameFromLabel(box->itemAt(i)->widget(), box->itemAt(i - 1));
}

}  // namespace

void setAccessibleLabel(QWidget* control, QLabel* label) {
  label->setBuddy(control);
  control->setAccessibleName(nameFromCaption(label->text()));
}

void nameEditsByTheirLabels(QWidget* page) {
  for (QLayout* layout : page->findChildren<QLayout*>()) {
    if (auto* grid = qobject_cast<QGridLayout*>(layout))
      nameInGrid(grid);
    else if (auto* box = qobject_cast<QBoxLayout*>(layout))
      nameInBox(box);
  }
}

}  // namespace shell
