// Not a test by itself: the main window over the run directory DIR, capturing with the desktop's
// proxy setting on, for tests that end it the hard way.
//
//   capturingwindow DIR   ticks 自动抓取商品数据, prints "capturing PORT" and runs until it is ended

#include <iostream>

#include <QApplication>
#include <QCheckBox>
#include <QDir>

#include "capture/captureswitches.h"
#include "scripteddialogs.h"
#include "shell/mainwindow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) return 2;
  const QString runDir = QString::fromLocal8Bit(argv[1]);
  QDir::setCurrent(runDir);
  ScriptedDialogs dialogs;
  shell::MainWindow window(runDir, dialogs);
  capture::CaptureSwitches::Options options;
  options.port = 0;
  options.systemProxy = true;
  window.captureSwitches().setOptions(options);
  if (!window.initialize()) return 1;
  window.show();
  auto* box = window.findChild<QCheckBox*>(QStringLiteral("chkGoodsFiddler"));
  if (!box) return 1;
  box->click();
  if (!window.engineRunning().load()) return 1;
  std::cout << "capturing " << window.captureSwitches().port() << std::endl;
  return QApplication::exec();
}
