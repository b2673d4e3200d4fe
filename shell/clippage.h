#pragma once

#include <QWidget>

namespace shell {

// Page 3: the clip assistant's controls.
class ClipPage : public QWidget {
  Q_OBJECT

public:
  explicit ClipPage(QWidget* parent = nullptr);

signals:
  void openSaveFolderRequested();
};

}  // namespace shell
