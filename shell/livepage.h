#pragma once

#include <QWidget>

namespace shell {

class TaskListModel;

// Page 2: live capture and the list lstLiveVideo.
class LivePage : public QWidget {
  Q_OBJECT

public:
  explicit LivePage(TaskListModel* model, QWidget* parent = nullptr);

signals:
  void openSaveFolderRequested();
};

}  // namespace shell
