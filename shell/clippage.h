#pragma once

#include <string>

#include <QWidget>

#include "clip/clipper.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace util {
class Frontend;
}

namespace shell {

class Dialogs;
class ReadableLabel;

// Page 3: the clip assistant's controls. The cut itself is the core's; the page hands it the boxes
// and shows what it reports.
class ClipPage : public QWidget, private clip::CutView {
  Q_OBJECT

public:
  ClipPage(util::Frontend& frontend, Dialogs& dialogs, QWidget* parent = nullptr);

  // btnToCut's address: puts it, scrambled, into txtM3u8Url.
  void takeAddress(const std::string& address);

  // btnSelectFile: a file of the Download folder becomes the source; any other is refused.
  void selectFile();
  // btnCut: runs the cut to its end while the window keeps running its events.
  void startCut();
  bool cutRunning() const { return running_; }

signals:
  void openSaveFolderRequested();

private:
  void setCutInfo(const std::string& text) override;
  void setCutEnabled(bool enabled) override;
  void resetBoxes() override;

  util::Frontend& frontend_;
  Dialogs& dialogs_;
  QLineEdit* url_;
  QLineEdit* begin_;
  QLineEdit* end_;
  QCheckBox* video_;
  QCheckBox* audio_;
  QLineEdit* saveName_;
  QPushButton* cut_;
  ReadableLabel* info_;
  bool running_ = false;
};

}  // namespace shell
