// shell_screenshots OUTDIR: saves a PNG of each of the window's five pages, with a few sample rows in
// the task lists, so that a person can check the layout and that the Chinese texts render.

#include <cstdio>
#include <string>
#include <utility>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include "shell/mainwindow.h"
#include "shell/qtdialogs.h"

namespace {

// A task as the lists show it later in its life: in this state, with this progress text.
template <typename Task>
Task inState(Task task, util::TaskState state, std::string progress) {
  task.state = state;
  task.progress = std::move(progress);
  return task;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: shell_screenshots OUTDIR\n");
    return 2;
  }
  const QString outDir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(outDir);

  QTemporaryDir runDir;
  QDir(runDir.path()).mkpath(QStringLiteral("Bin"));
  for (const char* tool : {"aria2c", "ffmpeg", "Haltrec"}) {
    QFile file(runDir.path() + QStringLiteral("/Bin/") + QString::fromUtf8(tool));
    file.open(QIODevice::WriteOnly);
  }

  shell::QtDialogs dialogs;
  shell::MainWindow window(runDir.path(), dialogs);
  if (!window.initialize()) return 1;
  using util::TaskState;
  window.goodsList().add(inState(util::productTask("https://shop.test/goods.html?goods_id=3001", "夏季纯棉短袖T恤",
                                                   "3001", "1700000000000-123456"),
                                 TaskState::Done, "已下载 12/12"));
  window.goodsList().add(inState(util::productTask("https://shop.test/goods.html?goods_id=3002", "不锈钢保温杯 500ml",
                                                   "3002", "1700000000100-654321"),
                                 TaskState::Downloading, "已下载 3/9 (33%)"));
  window.replayList().add(util::replayTask("https://shop.test/replay.html?id=77", "https://v.example/77.m3u8",
                                           "周末家居好物直播回放", "1700000000200-111111"));
  window.replayList().add(inState(util::replayTask("https://shop.test/replay.html?id=78", "https://v.example/78.m3u8",
                                                   "新品茶叶品鉴", "1700000000300-222222"),
                                  TaskState::Downloading, "下载片段 40/120"));
  util::LiveTask live = inState(util::liveTask("https://shop.test/live.html?id=9", "https://v.example/9.flv",
                                               "果园直发 现摘现发", "1700000000400-333333"),
                                TaskState::Downloading, "00:12:31.04");
  live.processId = 4242;
  window.liveList().add(live);
  window.show();

  auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("selMainTabs"));
  for (int page = 0; page < tabs->count(); ++page) {
    tabs->setCurrentIndex(page);
    // Long enough for the lists to take in the sample rows and for the page to paint.
    QEventLoop settle;
    QTimer::singleShot(200, &settle, &QEventLoop::quit);
    settle.exec();
    const QString path = QStringLiteral("%1/page-%2.png").arg(outDir).arg(page);
    if (!window.grab().save(path)) return 1;
    std::printf("%s\n", qPrintable(path));
  }
  return 0;
}
