#pragma once

#include <functional>
#include <string>

#include <QObject>
#include <QString>
#include <QUrl>

#include "shell/rowactions.h"

namespace util {
class TaskList;
}

namespace shell {

// Does what a row's action asks for (RowActions), for the tasks of one list.
class TaskActions : public QObject {
  Q_OBJECT

public:
  struct Doers {
    std::function<bool(const QUrl&)> open;          // the desktop's "open" (xdg-open)
    std::function<void(const std::string&)> retry;  // queues a retry of a product's failed files
    std::string runDir;  // its Download/ may be a link to the folder the user knows
  };
  TaskActions(util::TaskList& list, Doers doers, QObject* parent = nullptr);

  void perform(RowAction action, const QString& taskId);

  // The file manager showing path selected: org.freedesktop.FileManager1.ShowItems where a service
  // owns that name on the session bus (asked at each use, never started), else the desktop's
  // "open" of the folder that holds it. Nothing waits for the file manager.
  static void showInFolder(const QString& path, const std::function<bool(const QUrl&)>& open);

private:
  util::TaskList& list_;
  Doers doers_;
};

}  // namespace shell
