#include "shell/linkfield.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "capture/links.h"
#include "shell/accessiblenames.h"

namespace shell {

LinkField::LinkField(const QString& name, const QString& objectName, QWidget* parent) : QWidget(parent) {
  edit_ = new QPlainTextEdit(this);
  edit_->setObjectName(objectName);
  auto* label = new QLabel(name + QStringLiteral("："), this);
  setAccessibleLabel(edit_, label);
  edit_->setPlaceholderText(QStringLiteral("粘贴%1，一行一个（http:// 或 https:// 开头），然后点击【打开链接】").arg(name));
  edit_->setTabChangesFocus(true);
  edit_->setLineWrapMode(QPlainTextEdit::NoWrap);
  // About three lines: room for a few links while the task list keeps the page.
  edit_->setFixedHeight(edit_->fontMetrics().lineSpacing() * 3 + 12);
  button_ = new QPushButton(QStringLiteral("打开链接"), this);
  button_->setObjectName(objectName + QStringLiteral("Open"));
  button_->setAccessibleName(QStringLiteral("打开链接"));
  connect(button_, &QPushButton::clicked, this, &LinkField::openRequested);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(label, 0, Qt::AlignTop);
  layout->addWidget(edit_, 1);
  layout->addWidget(button_, 0, Qt::AlignTop);
}

std::vector<std::string> LinkField::takeLinks(std::string& refused) {
  const capture::PastedLinks pasted = capture::readPastedLinks(edit_->toPlainText().toStdString());
  refused = capture::refusedLinksText(pasted.refused);
  QStringList kept;
  for (const std::string& line : pasted.refused) kept << QString::fromStdString(line);
  edit_->setPlainText(kept.join(u'\n'));
  return pasted.links;
}

void LinkField::putBack(const QStringList& links) {
  const QString held = edit_->toPlainText();
  edit_->setPlainText(links.join(u'\n') + (held.isEmpty() ? QString() : QStringLiteral("\n") + held));
}

}  // namespace shell
