#pragma once

#include <QWidget>

class QCheckBox;

namespace shell {

class LinkField;

class TaskListModel;

// Page 0: product media capture and the list lstGoodsVideo.
class GoodsPage : public QWidget {
  Q_OBJECT

public:
  explicit GoodsPage(TaskListModel* model, QWidget* parent = nullptr);

  // chkGoodsFiddler: the window ties it to the capture switches.
  QCheckBox* captureBox() const { return captureBox_; }
  // The page's links for the browser window.
  LinkField* linkField() const { return linkField_; }

signals:
  void openSaveFolderRequested();

private:
  QCheckBox* captureBox_;
  LinkField* linkField_ = nullptr;
};

}  // namespace shell
