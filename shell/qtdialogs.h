/*
 * Implements the Dialogs interface with Qt widgets, so that code holding a Dialogs reference can
 * ask the user without naming Qt's dialog classes. It has no fields, and every call stands on its
 * own.
 */
#pragma once

#include "shell/dialogs.h"

namespace shell {

// The real message boxes and pickers.
class QtDialogs : public Dialogs {
public:
  void warning(QWidget* parent, const QString& title, const QString& text) override;
  void error(QWidget* parent, const QString& title, const QString& text) override;
  bool question(QWidget* parent, const QString& title, const QString& text) override;
  void message(QWidget* parent, const QString& title, const QString& text) override;
  QString pickFolder(QWidget* parent, const QString& prompt, const QString& start) override;
  QString pickFile(QWidget* parent, const QString& title, const QString& filter) override;
  QString pickFileIn(QWidget* parent, const QString& start) override;
};

}  // namespace shell
