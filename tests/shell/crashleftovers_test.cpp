// The window killed while capturing: the desktop's proxy setting (GNOME's keyfile store in a
// scratch XDG_CONFIG_HOME) is back to what it was, without any new start; and the next window's
// start puts a dead run's recording in the save folder and says so.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <QProcess>
#include <QtTest>

#include "download/taskjournal.h"
#include "util/tasklist.h"
#include "scripteddialogs.h"
#include "shell/mainwindow.h"
#include "tests/download/hlsfixture.h"
#include "tests/support/shopsite.h"
#include "tests/support/wait.h"

#include <sys/wait.h>

namespace fs = std::filesystem;

class CrashLeftoversTest : public QObject {
  Q_OBJECT

  QProcessEnvironment environment(const fs::path& home) const {
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((home / "config").string()));
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.multimedia*=false"));
    return env;
  }
  QString gsettings(const QProcessEnvironment& env, const QStringList& args) const {
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral("gsettings"), args);
    tool.waitForFinished(30000);
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
  }

private slots:
  void aKilledWindowPutsTheDesktopProxyBack() {
    shop_test::ShopFixture shop(fs::path(FETCHORA_DIST_DIR) / "Bin" / "aria2c");
    for (const char* tool : {"ffmpeg", "Haltrec"})
      fs::create_symlink(fs::path(FETCHORA_DIST_DIR) / "Bin" / tool, shop.run / "Bin" / tool);
    const QProcessEnvironment env = environment(shop.scratch.path);
    const QStringList mode = {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")};
    gsettings(env, {QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"),
                    QStringLiteral("auto")});
    QCOMPARE(gsettings(env, mode), QStringLiteral("'auto'"));

    QProcess window;
    window.setProcessEnvironment(env);
    window.start(QStringLiteral(CAPTURING_WINDOW), {QString::fromStdString(shop.run.string())});
    QVERIFY(window.waitForStarted());
    QString line;
    while (!line.startsWith(QStringLiteral("capturing")) && window.waitForReadyRead(30000))
      line = QString::fromUtf8(window.readLine()).trimmed();
    QVERIFY2(line.startsWith(QStringLiteral("capturing")), qPrintable(line));
    QCOMPARE(gsettings(env, mode), QStringLiteral("'manual'"));

    const auto killed = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(window.processId()), SIGKILL);
    QVERIFY(window.waitForFinished(30000));
    // Promised within 2 s; the wait allows more so that a loaded machine does not fail it.
    const auto due = killed + std::chrono::seconds(10);
    const auto left = [&due] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    };
    test_support::waitUntil([&] { return gsettings(env, mode) == QStringLiteral("'auto'"); }, left(),
                            std::chrono::milliseconds(50));
    QCOMPARE(gsettings(env, mode), QStringLiteral("'auto'"));
    // The mode goes back first; the guard is done with the rest once the save file has gone.
    test_support::waitUntil([&] { return !fs::exists(shop.run / "Bin" / "system-proxy.saved"); }, left(),
                            std::chrono::milliseconds(50));
    QVERIFY(!fs::exists(shop.run / "Bin" / "system-proxy.saved"));
    qInfo("put back %lld ms after the kill",
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - killed).count()));
    QCOMPARE(gsettings(env, {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("host")}),
             QStringLiteral("''"));
  }

  void theNextStartSavesWhatADeadRunLeft() {
    shop_test::ShopFixture shop(fs::path(FETCHORA_DIST_DIR) / "Bin" / "aria2c");
    for (const char* tool : {"ffmpeg", "Haltrec"})
      fs::create_symlink(fs::path(FETCHORA_DIST_DIR) / "Bin" / tool, shop.run / "Bin" / tool);
    const std::string task = "1700000000007-777777";
    // A recording journalled by a program that has ended since.
    const pid_t dead = ::fork();
    if (dead == 0) {
      download::TaskJournal(shop.run.string()).add(download::TaskJournal::Kind::Live, task, "晚场");
      ::_exit(0);
    }
    ::waitpid(dead, nullptr, 0);
    const fs::path made = testing_support::cachedMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                                        "-c:v", "libx264", "-preset", "ultrafast", "OUT/recorded.mp4"});
    const std::string recorded = shop_test::readFile(made / "recorded.mp4");
    QVERIFY(!recorded.empty());
    shop_test::writeFile(shop.run / "Download" / (task + ".mp4"), recorded);
    ScriptedDialogs dialogs;
    shell::MainWindow window(QString::fromStdString(shop.run.string()), dialogs);
    QVERIFY(window.initialize());
    QCOMPARE(window.statusText(), QStringLiteral("已恢复上次未完成的任务：晚场.mp4 已移到保存目录"));
    QCOMPARE(shop_test::readFile(shop.run / "Download" / "晚场.mp4"), recorded);
  }

  void aReplayShortOfItsPlaylistComesBackAsAFailedRow() {
    shop_test::ShopFixture shop(fs::path(FETCHORA_DIST_DIR) / "Bin" / "aria2c");
    for (const char* tool : {"ffmpeg", "Haltrec"})
      fs::create_symlink(fs::path(FETCHORA_DIST_DIR) / "Bin" / tool, shop.run / "Bin" / tool);
    const std::string task = "1700000000008-888888";
    // A repair-mode replay of 10 s killed after one segment and a one-second join.
    const pid_t dead = ::fork();
    if (dead == 0) {
      download::TaskJournal::Entry entry;
      entry.kind = download::TaskJournal::Kind::Replay;
      entry.taskId = task;
      entry.title = "回放";
      entry.stream = "http://127.0.0.1:1/replay.m3u8";
      entry.expectedSeconds = 10;
      entry.expectedSegments = 10;
      download::TaskJournal(shop.run.string()).add(entry);
      ::_exit(0);
    }
    ::waitpid(dead, nullptr, 0);
    const fs::path made = testing_support::cachedMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                                        "-c:v", "libx264", "-preset", "ultrafast", "OUT/recorded.mp4"});
    shop_test::writeFile(shop.run / "Download" / (task + ".mp4"), shop_test::readFile(made / "recorded.mp4"));
    shop_test::writeFile(shop.run / "Download" / task / "1.ts", "segment");
    ScriptedDialogs dialogs;
    shell::MainWindow window(QString::fromStdString(shop.run.string()), dialogs);
    QVERIFY(window.initialize());
    QVERIFY2(window.statusText().contains(QStringLiteral("回放 没有下载完")), qPrintable(window.statusText()));
    util::TaskList& replays = window.taskList(util::ListKind::Replay);
    QCOMPARE(replays.rowCount(), 1);
    QCOMPARE(replays.cell(0, util::column::taskId), task);
    QCOMPARE(replays.cell(0, util::column::state), util::stateText(util::TaskState::Failed));
    QVERIFY(!fs::exists(shop.run / "Download" / "回放.mp4"));
    QCOMPARE(shop_test::readFile(shop.run / "Download" / task / "1.ts"), std::string("segment"));
  }
};

QTEST_MAIN(CrashLeftoversTest)
#include "crashleftovers_test.moc"
