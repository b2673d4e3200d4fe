// shell_replay_screenshot OUTDIR: saves a PNG of the screen with the replay capture window open beside the
// main window, after it has captured a replay from the local replay site, so that a person can check
// the placement, the layout and that the Chinese texts render. Run it on a virtual X display.

#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QWebEngineView>

#include "browser/replaycapture.h"
#include "browser/replaywindow.h"
#include "browser/webengine.h"
#include "browsersupport.h"
#include "scripteddialogs.h"
#include "shell/mainwindow.h"

namespace {

void settle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: shell_replay_screenshot OUTDIR\n");
    return 2;
  }
  const QString outDir = QString::fromLocal8Bit(argv[1]);
  std::vector<std::string> storage;
  std::vector<char*> args = browser_test::browserArguments(argc, argv, storage);
  int count = static_cast<int>(args.size()) - 1;
  browser::prepareWebEngine();
  QApplication app(count, args.data());
  QDir().mkpath(outDir);

  engine_test::TempDir dir;
  browser_test::keepOutOfHome(dir.path);
  browser_test::ReplaySite site(dir.path);
  browser_test::makeRunDir(dir.path / "app", site.port);
  ScriptedDialogs dialogs;
  shell::MainWindow main(QString::fromStdString((dir.path / "app").string()), dialogs);
  if (!main.initialize()) return 1;
  main.findChild<QTabWidget*>(QStringLiteral("selMainTabs"))->setCurrentIndex(1);
  main.move(200, 40);
  main.show();
  settle(300);

  browser::ReplayCapture capture(main, main, site.engineConfig());
  if (!browser_test::openAndSettle(capture)) return 1;
  if (!browser_test::load(capture.window()->web(), site.address(QStringLiteral("/replay.html?id=1")))) return 1;
  // Long enough for the row to arrive and both windows to paint.
  settle(800);
  if (main.replayList().rowCount() != 1) return 1;

  const QString path = outDir + QStringLiteral("/replay-window.png");
  if (!QGuiApplication::primaryScreen()->grabWindow(0).save(path)) return 1;
  std::printf("%s\n", qPrintable(path));
  return 0;
}
