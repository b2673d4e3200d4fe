// The rows' actions of the three task lists: the context menu's items pressed through their
// accessible interfaces and their shortcuts, each doing what it says, with stand-ins for xdg-open
// (the window's opener) and for the file manager's D-Bus interface on a private session bus.

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTabWidget>
#include <QtTest>

#include "menuitems.h"
#include "privatebus.h"
#include "rundir.h"
#include "scripteddialogs.h"
#include "shell/mainwindow.h"
#include "shell/rowactions.h"
#include "shell/tasktable.h"
#include "util/taskrecord.h"

// Stands in for a file manager: records what it was asked to show.
class FileManagerStandIn : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
  QList<QStringList> shown;

public slots:
  void ShowItems(const QStringList& uris, const QString&) { shown.push_back(uris); }
};

namespace {

// The window's tools are links to this test program, except ffmpeg and ffprobe, which the preview
// strip runs for a selected recording: those are the real ones.
struct Started {
  Started() : window((linkMediaTools(), dir.path()), dialogs) {
    window.setUrlOpener([this](const QUrl& address) {
      opened.push_back(address);
      return true;
    });
    window.setEngineStopper([] {});
    ok = window.initialize();
    window.show();
  }
  shell::TaskTable* table(const char* name) { return window.findChild<shell::TaskTable*>(QString::fromLatin1(name)); }
  void linkMediaTools() {
    for (const char* tool : {"ffmpeg", "ffprobe"})
      QFile::link(QStringLiteral(FETCHORA_DIST_DIR "/Bin/") + QLatin1String(tool),
                  dir.file(QStringLiteral("Bin/") + QLatin1String(tool)));
  }

  RunDir dir{QStringLiteral("app"), {QStringLiteral("aria2c"), QStringLiteral("Haltrec")}};
  ScriptedDialogs dialogs;
  shell::MainWindow window;
  std::vector<QUrl> opened;
  bool ok = false;
};

}  // namespace

class RowActionsTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() {
    QVERIFY(bus_.running());
    standInBus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus_.address(), QStringLiteral("standin")));
    QVERIFY(standInBus_->isConnected());
    QVERIFY(standInBus_->registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager_,
                                        QDBusConnection::ExportAllSlots));
  }
  void cleanupTestCase() {
    standInBus_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("standin"));
  }

  // Each item of a finished recording's menu does what it says; the file manager is asked where
  // one owns its name at that moment, and the folder is opened where none does.
  void menuItemsDoWhatTheySay() {
    Started s;
    QVERIFY(s.ok);
    const QString file = s.dir.file(QStringLiteral("saved/直播 一.mp4"));
    QDir().mkpath(s.dir.file(QStringLiteral("saved")));
    QFile(file).open(QIODevice::WriteOnly);
    util::LiveTask task = util::liveTask("https://live.test/room?id=9", "https://live.test/s.flv", "直播 一", "1700000000000-000001");
    task.state = util::TaskState::Done;
    task.savedPath = file.toStdString();
    s.window.liveList().add(task);
    s.window.liveList().add(util::liveTask("https://live.test/room?id=10", "https://live.test/t.flv", "还在录", "1700000000000-000002"));
    shell::TaskTable* table = s.table("lstLiveVideo");
    QVERIFY(table);
    table->taskModel()->sync();

    QMenu* menu = table->rowActions()->menuForRow(0);
    QCOMPARE(itemNames(menu), (QStringList{"打开文件", "打开所在文件夹", "复制网址"}));
    QVERIFY(pressItem(menu, QStringLiteral("打开文件")));
    QTRY_COMPARE(s.opened.size(), std::size_t{1});
    QCOMPARE(s.opened.back(), QUrl::fromLocalFile(file));

    QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.FileManager1")));
    QVERIFY(pressItem(table->rowActions()->menuForRow(0), QStringLiteral("打开所在文件夹")));
    QTRY_COMPARE(s.opened.size(), std::size_t{2});
    QCOMPARE(s.opened.back(), QUrl::fromLocalFile(s.dir.file(QStringLiteral("saved"))));

    // A file manager that came after the window started is found at the next use.
    QVERIFY(standInBus_->registerService(QStringLiteral("org.freedesktop.FileManager1")));
    QVERIFY(pressItem(table->rowActions()->menuForRow(0), QStringLiteral("打开所在文件夹")));
    QTRY_COMPARE(fileManager_.shown.size(), 1);
    QCOMPARE(fileManager_.shown[0], QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});
    QCOMPARE(s.opened.size(), std::size_t{2});
    QVERIFY(standInBus_->unregisterService(QStringLiteral("org.freedesktop.FileManager1")));

    QGuiApplication::clipboard()->clear();
    QVERIFY(pressItem(table->rowActions()->menuForRow(0), QStringLiteral("复制网址")));
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("https://live.test/room?id=9"));

    // A recording still running has no file to open yet; its address can be copied.
    menu = table->rowActions()->menuForRow(1);
    QVERIFY(!pressItem(menu, QStringLiteral("打开文件")));
    QVERIFY(!pressItem(menu, QStringLiteral("打开所在文件夹")));
    QVERIFY(pressItem(menu, QStringLiteral("复制网址")));
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("https://live.test/room?id=10"));
    QCOMPARE(s.opened.size(), std::size_t{2});
  }

  // The keyboard does the same on the current row: Enter opens a finished task's file (a product's
  // folder), Ctrl+C copies its address; the retry is offered for products only.
  void keyboardOnTheCurrentRow() {
    Started s;
    QApplication::setActiveWindow(&s.window);
    QVERIFY(QTest::qWaitForWindowActive(&s.window));
    const QString folder = s.dir.file(QStringLiteral("Download/保温杯"));
    QDir().mkpath(folder);
    util::ProductTask product = util::productTask("https://shop.test/goods?id=77", "保温杯", "77", "1700000000000-000003");
    product.state = util::TaskState::Done;
    product.savedPath = folder.toStdString();
    s.window.goodsList().add(product);
    shell::TaskTable* table = s.table("lstGoodsVideo");
    table->taskModel()->sync();
    QCOMPARE(itemNames(table->rowActions()->menuForRow(0)),
             (QStringList{"打开文件", "打开所在文件夹", "复制网址", "重新下载失败的文件"}));
    // Whole: nothing to fetch again.
    QVERIFY(!pressItem(table->rowActions()->menuForRow(0), QStringLiteral("重新下载失败的文件")));

    table->setFocus();
    table->setCurrentIndex(table->model()->index(0, 0));
    QTest::keyClick(table, Qt::Key_Return);
    QTRY_COMPARE(s.opened.size(), std::size_t{1});
    QCOMPARE(s.opened.back(), QUrl::fromLocalFile(folder));
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("https://shop.test/goods?id=77"));
    QTest::keyClick(table, Qt::Key_O, Qt::ControlModifier);
    QTRY_COMPARE(s.opened.size(), std::size_t{2});
    // Every action names its shortcut.
    for (QAction* action : table->rowActions()->menu()->actions()) QVERIFY2(!action->shortcut().isEmpty(), qPrintable(action->text()));
  }

private:
  PrivateBus bus_;
  FileManagerStandIn fileManager_;
  std::unique_ptr<QDBusConnection> standInBus_;
};

QTEST_MAIN(RowActionsTest)
#include "rowactions_test.moc"
