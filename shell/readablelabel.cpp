/*
 * Gives a label a text interface for assistive tools and reports each change of its text. The
 * first label built installs a factory, through which Qt gets an AccessibleReadableLabel for such
 * widgets. That object reads the label's current text on every query and keeps no copy, so
 * showText must set the text before it sends the update event.
 */
#include "shell/readablelabel.h"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleWidget>

namespace shell {

namespace {

// Static text, read out as text: its whole content, with no caret and no selection of its own.
class AccessibleReadableLabel : public QAccessibleWidget, public QAccessibleTextInterface {
public:
  explicit AccessibleReadableLabel(ReadableLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    // The cast matters: the result is an untyped pointer, and with two base classes the text
    // interface lies at a different address from the object's start.
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) return shown();
    const QString own = QAccessibleWidget::text(kind);
    // A label without an accessible name is announced by the text it shows.
    return own.isEmpty() && kind == QAccessible::Name ? shown() : own;
  }

  void selection(int, int* startOffset, int* endOffset) const override { *startOffset = *endOffset = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  QString text(int startOffset, int endOffset) const override {
    const QString all = shown();
    startOffset = std::clamp(startOffset, 0, static_cast<int>(all.size()));
    // A negative end means the end of the text, so offsets 2 and -1 on "abcde" give "cde". An end
    // before the start gives an empty string.
    endOffset = endOffset < 0 ? static_cast<int>(all.size()) : std::clamp(endOffset, startOffset, static_cast<int>(all.size()));
    return all.mid(startOffset, endOffset - startOffset);
  }
  int characterCount() const override { return static_cast<int>(shown().size()); }
  QRect characterRect(int) const override { return QRect(); }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* startOffset, int* endOffset) const override {
    *startOffset = *endOffset = offset;
    return QString();
  }

private:
  QString shown() const { return static_cast<const QLabel*>(widget())->text(); }
};

QAccessibleInterface* readableInterface(const QString& className, QObject* object) {
  // Null for other classes lets Qt go on to its other factories.
  if (className == QLatin1String(ReadableLabel::staticMetaObject.className()) && object && object->isWidgetType())
    return new AccessibleReadableLabel(static_cast<ReadableLabel*>(object));
  return nullptr;
}

}  // namespace

ReadableLabel::ReadableLabel(QWidget* parent) : QLabel(parent) {
  // A static local runs its initializer once, so further labels do not install the factory again.
  static const bool factoryInstalled = (QAccessible::installFactory(&readableInterface), true);
  (void)factoryInstalled;
  setTextFormat(Qt::PlainText);
}

void ReadableLabel::showText(const QString& text) {
  const QString before = this->text();
  // Setting the same text again sends no event, so it is not announced twice.
  if (before == text) return;
  setText(text);
  QAccessibleTextUpdateEvent event(this, 0, before, text);
  QAccessible::updateAccessibility(&event);
}

}  // namespace shell
