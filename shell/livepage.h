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
  // btnStopDownload with the first selected row of lstLiveVideo, or -1 when none is selected.
  void stopRequested(int row);
};

}  // namespace shell
