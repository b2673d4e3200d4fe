#include "shell/linklabel.h"

namespace shell {

LinkLabel::LinkLabel(const QString& caption, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::RichText);
  setOpenExternalLinks(false);
  setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  connect(this, &QLabel::linkActivated, this, [this] { emit clicked(); });
  setCaption(caption);
}

void LinkLabel::setCaption(const QString& caption) {
  caption_ = caption;
  setText(QStringLiteral("<a href=\"#\">%1</a>").arg(caption.toHtmlEscaped()));
  setToolTip(caption);
}

}  // namespace shell
