#pragma once

#include <QString>

class QWidget;

namespace shell {

// Every message box and picker of the window goes through this, so that tests answer them without
// a person and without a modal loop.
class Dialogs {
public:
  virtual ~Dialogs() = default;

  // A message with a warning icon and an OK button.
  virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
  // A message with an error icon and an OK button. An empty title is the program's own name.
  virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
  // A message with a question icon and the buttons OK and Cancel; true for OK. An empty title is
  // the program's own name.
  virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
  // A message with no icon and an OK button.
  virtual void message(QWidget* parent, const QString& title, const QString& text) = 0;
  // The chosen folder, or an empty text when the picker was cancelled.
  virtual QString pickFolder(QWidget* parent, const QString& prompt, const QString& start) = 0;
  // The chosen file, or an empty text when the dialog was cancelled.
  virtual QString pickFile(QWidget* parent, const QString& title, const QString& filter) = 0;
  // The same without title or filter, the dialog opening in folder start.
  virtual QString pickFileIn(QWidget* parent, const QString& start) {
    (void)start;
    return pickFile(parent, QString(), QString());
  }
};

}  // namespace shell
