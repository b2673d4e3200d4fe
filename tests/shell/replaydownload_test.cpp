// btnDownloadReplay in the window: the replay queue runs on the session's thread while the window
// keeps answering, a second press is refused, and the running task's row cannot be deleted.

#include <filesystem>

#include <QDir>
#include <QPushButton>
#include <QTest>

#include "core/session.h"
#include "download/replayqueue.h"
#include "rundir.h"
#include "scripteddialogs.h"
#include "shell/mainwindow.h"
#include "shell/tasktable.h"
#include "tests/download/hlsfixture.h"
#include "tests/support/qtwait.h"
#include "util/timeutil.h"

class ReplayDownloadTest : public QObject {
  Q_OBJECT

private slots:
  void queueRunsFromTheButtonAndGuardsItsRow() {
    RunDir dir(QStringLiteral("回放 app"), {});
    for (const char* tool : {"aria2c", "ffmpeg"})
      QFile::link(QStringLiteral("/usr/bin/") + QLatin1String(tool), dir.file(QStringLiteral("Bin/") + QLatin1String(tool)));
    QDir().mkpath(dir.file(QStringLiteral("Download")));
    testing_support::HlsFixture hls(std::filesystem::path(dir.file(QStringLiteral("www")).toStdString()));
    QVERIFY(hls.ready());
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());

    ScriptedDialogs dialogs;
    {
      shell::MainWindow window(dir.path(), dialogs);
      window.settings().setFlag(util::Settings::Flag::Mode, true);
      window.settings().setSaveDir(dir.file(QStringLiteral("saved")).toStdString());
      util::MemoryTaskList& list = window.replayList();
      for (const char* title : {"first", "second"})
        list.add(util::replayTask("https://shop.test/r", hls.url("index.m3u8"), title, util::newTaskId()));
      auto* table = window.findChild<shell::TaskTable*>(QStringLiteral("lstVideo"));
      auto* download = window.findChild<QPushButton*>(QStringLiteral("btnDownloadReplay"));
      auto* remove = window.findChild<QPushButton*>(QStringLiteral("btnDelTask"));
      QVERIFY(table && download && remove);

      int rowsWhileRunning = -1;
      QString busyText;
      QTest::mouseClick(download, Qt::LeftButton);
      // The queue runs on the session's thread; meanwhile the window answers.
      download::ReplayQueue& queue = window.session().replayQueue();
      QVERIFY(test_support::waitPumping([&] { return !queue.runningTask().empty(); }, std::chrono::milliseconds(30000)));
      {
        // The first task runs in default mode and still shows "准备中...".
        table->taskModel()->sync();
        table->selectRow(0);
        QTest::mouseClick(remove, Qt::LeftButton);
        rowsWhileRunning = list.rowCount();
        QTest::mouseClick(download, Qt::LeftButton);
        busyText = window.statusText();
      }
      QVERIFY(test_support::waitPumping([&] { return list.rowCount() == 0; }, std::chrono::milliseconds(120000)));
      QCOMPARE(rowsWhileRunning, 2);
      QCOMPARE(busyText, QStringLiteral("其它正在下载，请排队待侯下载..."));
      QCOMPARE(list.rowCount(), 0);
      QVERIFY(QFile::exists(dir.file(QStringLiteral("saved/first.mp4"))));
      QVERIFY(QFile::exists(dir.file(QStringLiteral("saved/second.mp4"))));
    }
    QDir::setCurrent(previous);
  }
};

QTEST_MAIN(ReplayDownloadTest)
#include "replaydownload_test.moc"
