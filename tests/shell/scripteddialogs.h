#pragma once

#include <deque>
#include <vector>

#include <QString>

#include "shell/dialogs.h"

// Answers the window's message boxes and pickers from a script and records what was shown.
class ScriptedDialogs : public shell::Dialogs {
public:
  struct Shown {
    QString kind;
    QString title;
    QString text;
  };

  std::vector<Shown> shown;
  std::deque<bool> answers;      // for question(); OK when the script has run out
  std::deque<QString> pickings;  // for pickFolder() and pickFile(); cancel when run out

  void warning(QWidget*, const QString& title, const QString& text) override {
    shown.push_back({QStringLiteral("warning"), title, text});
  }
  void error(QWidget*, const QString& title, const QString& text) override {
    shown.push_back({QStringLiteral("error"), title, text});
  }
  bool question(QWidget*, const QString& title, const QString& text) override {
    shown.push_back({QStringLiteral("question"), title, text});
    if (answers.empty()) return true;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void message(QWidget*, const QString& title, const QString& text) override {
    shown.push_back({QStringLiteral("message"), title, text});
  }
  QString pickFolder(QWidget*, const QString& prompt, const QString&) override {
    shown.push_back({QStringLiteral("folder"), QString(), prompt});
    return next();
  }
  QString pickFile(QWidget*, const QString& title, const QString&) override {
    shown.push_back({QStringLiteral("file"), title, QString()});
    return next();
  }

private:
  QString next() {
    if (pickings.empty()) return QString();
    QString picked = pickings.front();
    pickings.pop_front();
    return picked;
  }
};
