#pragma once

#include <functional>
#include <string>

#include <QWidget>

namespace core {
class Session;
}

namespace shell {

class LinkField;

class Dialogs;
class TaskListModel;
class TaskTable;

// Page 1: replay capture and the list lstVideo, whose selected tasks the user may delete.
// btnDownloadReplay presses the session's replay queue, which runs on the session's thread.
class ReplayPage : public QWidget {
  Q_OBJECT

public:
  using StatusText = std::function<void(const std::string&)>;

  ReplayPage(TaskListModel* model, Dialogs& dialogs, core::Session& session, StatusText status,
             QWidget* parent = nullptr);
  ~ReplayPage() override;

  // btnDelTask: deletes the selected rows after asking, except those still downloading and the
  // replay queue's running task.
  void deleteSelectedTasks();

  // The page's links for the browser window.
  LinkField* linkField() const { return linkField_; }

signals:
  void openSaveFolderRequested();
  // btnOpenWeb: the program's replay capture window answers it.
  void openWebRequested();
  // btnToCut: the stream address of the chosen row goes to the clip page.
  void cutRequested(const QString& address);

private:
  TaskTable* list_;
  LinkField* linkField_ = nullptr;
  Dialogs& dialogs_;
  core::Session& session_;
  StatusText status_;
};

}  // namespace shell
