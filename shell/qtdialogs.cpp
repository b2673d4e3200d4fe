/*
 * Answers the program's requests for messages, questions and file choices with Qt's own modal
 * dialogs. Each call blocks until the user closes the dialog, and the result is returned directly.
 */
#include "shell/qtdialogs.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>

namespace shell {

namespace {

// An empty title is replaced by the application's display name, so a message box does not appear
// untitled.
QString titleOrName(const QString& title) {
  return title.isEmpty() ? QGuiApplication::applicationDisplayName() : title;
}

}  // namespace

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::warning(parent, titleOrName(title), text);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::critical(parent, titleOrName(title), text);
}

bool QtDialogs::question(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Question, titleOrName(title), text,
                  QMessageBox::Ok | QMessageBox::Cancel, parent);
  // Enter accepts the question. Cancel, Escape and closing the box all give false.
  box.setDefaultButton(QMessageBox::Ok);
  return box.exec() == QMessageBox::Ok;
}

void QtDialogs::message(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, titleOrName(title), text, QMessageBox::Ok, parent);
  box.exec();
}

// An empty string means the user cancelled, here and in both file pickers, so callers must check
// for it.
QString QtDialogs::pickFolder(QWidget* parent, const QString& prompt, const QString& start) {
  return QFileDialog::getExistingDirectory(parent, prompt, start);
}

QString QtDialogs::pickFile(QWidget* parent, const QString& title, const QString& filter) {
  return QFileDialog::getOpenFileName(parent, title, QString(), filter);
}

QString QtDialogs::pickFileIn(QWidget* parent, const QString& start) {
  return QFileDialog::getOpenFileName(parent, QString(), start);
}

}  // namespace shell
