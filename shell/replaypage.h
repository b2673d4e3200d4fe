#pragma once

#include <functional>
#include <string>

#include <QWidget>

namespace shell {

class Dialogs;
class TaskListModel;
class TaskTable;

// Page 1: replay capture and the list lstVideo, whose selected tasks the user may delete.
class ReplayPage : public QWidget {
  Q_OBJECT

public:
  using StatusText = std::function<void(const std::string&)>;

  ReplayPage(TaskListModel* model, Dialogs& dialogs, StatusText status, QWidget* parent = nullptr);

  // btnDelTask: deletes the selected rows after asking, except those still downloading.
  void deleteSelectedTasks();

signals:
  void openSaveFolderRequested();
  // btnOpenWeb: the program's replay capture window answers it.
  void openWebRequested();

private:
  TaskTable* list_;
  Dialogs& dialogs_;
  StatusText status_;
};

}  // namespace shell
