#pragma once

#include <string>

#include <QWidget>

#include "clip/clipper.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace core {
class Session;
}

namespace shell {

class Dialogs;
class ReadableLabel;

// Page 3: the clip assistant's controls. The cut itself is the core's, on the session's cut thread;
// the page hands it the boxes and shows what it reports, on the page's own thread.
class ClipPage : public QWidget, private clip::CutView {
  Q_OBJECT

public:
  ClipPage(core::Session& session, Dialogs& dialogs, QWidget* parent = nullptr);

  // btnToCut's address: puts it, scrambled, into txtM3u8Url.
  void takeAddress(const std::string& address);

  // btnSelectFile: a file of the Download folder becomes the source; any other is refused.
  void selectFile();
  // btnCut: starts the cut, which runs while the window goes on; cutRunning() until it has ended
  // and the page shows its last report.
  void startCut();
  bool cutRunning() const { return running_; }

signals:
  void openSaveFolderRequested();

private:
  void setCutInfo(const std::string& text) override;
  void setCutEnabled(bool enabled) override;
  void resetBoxes() override;
  // Runs show on the page's thread: now when called there, else as soon as that thread runs its
  // events (the reports keep their order).
  template <typename Show>
  void onPageThread(Show show);

  core::Session& session_;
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
