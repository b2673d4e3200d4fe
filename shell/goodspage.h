#pragma once

#include <QWidget>

namespace shell {

class TaskListModel;

// Page 0: product media capture and the list lstGoodsVideo.
class GoodsPage : public QWidget {
  Q_OBJECT

public:
  explicit GoodsPage(TaskListModel* model, QWidget* parent = nullptr);

signals:
  void openSaveFolderRequested();
};

}  // namespace shell
