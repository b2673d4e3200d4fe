#pragma once

#include <QWidget>

class QCheckBox;

namespace shell {

class LinkField;

class TaskListModel;

// Page 2: live capture and the list lstLiveVideo.
class LivePage : public QWidget {
  Q_OBJECT

public:
  explicit LivePage(TaskListModel* model, QWidget* parent = nullptr);

  // chkLiveFiddler: the window ties it to the capture switches.
  QCheckBox* captureBox() const { return captureBox_; }
  // The page's links for the browser window.
  LinkField* linkField() const { return linkField_; }

signals:
  void openSaveFolderRequested();
  // btnStopDownload with the first selected row of lstLiveVideo, or -1 when none is selected.
  void stopRequested(int row);

private:
  QCheckBox* captureBox_;
  LinkField* linkField_ = nullptr;
};

}  // namespace shell
