// Fetchora: the window program.

#include <QApplication>
#include <QDir>

#include "browser/replaycapture.h"
#include "browser/webengine.h"
#include "shell/captureengine.h"
#include "shell/mainwindow.h"
#include "shell/qtdialogs.h"
#include "shell/qttranslation.h"

int main(int argc, char* argv[]) {
  browser::prepareWebEngine();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Fetchora"));
  QApplication::setApplicationVersion(QStringLiteral(FETCHORA_VERSION));
  shell::installQtTranslation(app);

  // Relative paths of the tools and task folders are taken from the run directory.
  const QString runDir = QCoreApplication::applicationDirPath();
  QDir::setCurrent(runDir);

  shell::QtDialogs dialogs;
  shell::captureengine::prepare(runDir.toStdString(), dialogs);

  shell::MainWindow window(runDir, dialogs);
  if (!window.initialize()) return 1;
  // Goes before the main window, taking its browser window and private engine with it.
  browser::ReplayCapture replayCapture(window);
  window.show();
  return QApplication::exec();
}
