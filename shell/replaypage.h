#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QWidget>

namespace download {
class ReplayQueue;
}
namespace util {
class Frontend;
}

namespace shell {

class LinkField;

class Dialogs;
class TaskListModel;
class TaskTable;

// Page 1: replay capture and the list lstVideo, whose selected tasks the user may delete.
class ReplayPage : public QWidget {
  Q_OBJECT

public:
  using StatusText = std::function<void(const std::string&)>;

  ReplayPage(TaskListModel* model, Dialogs& dialogs, StatusText status, QWidget* parent = nullptr);
  ~ReplayPage() override;

  // btnDelTask: deletes the selected rows after asking, except those still downloading and the
  // replay queue's running task.
  void deleteSelectedTasks();

  // Gives btnDownloadReplay its replay queue, which runs on this thread through frontend.
  void attachQueue(util::Frontend& frontend);
  download::ReplayQueue* replayQueue() { return queue_.get(); }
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
  StatusText status_;
  std::unique_ptr<download::ReplayQueue> queue_;
};

}  // namespace shell
