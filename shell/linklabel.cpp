#include "shell/linklabel.h"

#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace shell {

namespace {

// A QLabel is static text to assistive tools; this one is a link that can be pressed.
class AccessibleLink : public QAccessibleWidget {
public:
  explicit AccessibleLink(LinkLabel* link) : QAccessibleWidget(link, QAccessible::Link) {}

  QString text(QAccessible::Text kind) const override {
    const QString own = QAccessibleWidget::text(kind);
    if (!own.isEmpty()) return own;
    if (kind == QAccessible::Name || kind == QAccessible::Value) return link()->caption();
    return own;
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.linked = true;
    return state;
  }

  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    names.prepend(pressAction());
    return names;
  }

  void doAction(const QString& action) override {
    if (action == pressAction()) {
      if (link()->isEnabled()) link()->activate();
      return;
    }
    QAccessibleWidget::doAction(action);
  }

private:
  LinkLabel* link() const { return static_cast<LinkLabel*>(widget()); }
};

QAccessibleInterface* linkInterface(const QString& className, QObject* object) {
  if (className == QLatin1String(LinkLabel::staticMetaObject.className()) && object && object->isWidgetType())
    return new AccessibleLink(static_cast<LinkLabel*>(object));
  return nullptr;
}

}  // namespace

LinkLabel::LinkLabel(const QString& caption, QWidget* parent) : QLabel(parent) {
  static const bool factoryInstalled = (QAccessible::installFactory(&linkInterface), true);
  (void)factoryInstalled;
  setTextFormat(Qt::RichText);
  setOpenExternalLinks(false);
  // The label itself takes the focus: a label's own keyboard links would make a second Tab stop.
  setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  setFocusPolicy(Qt::StrongFocus);
  connect(this, &QLabel::linkActivated, this, &LinkLabel::activate);
  setCaption(caption);
}

void LinkLabel::setCaption(const QString& caption) {
  caption_ = caption;
  setText(QStringLiteral("<a href=\"#\">%1</a>").arg(caption.toHtmlEscaped()));
  setToolTip(caption);
}

void LinkLabel::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      activate();
      event->accept();
      return;
    default:
      QLabel::keyPressEvent(event);
  }
}

void LinkLabel::paintEvent(QPaintEvent* event) {
  QLabel::paintEvent(event);
  if (!hasFocus()) return;
  QPainter painter(this);
  QStyleOptionFocusRect focus;
  focus.initFrom(this);
  focus.backgroundColor = palette().color(backgroundRole());
  style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
}

}  // namespace shell
