// A task's end told to the desktop: a stand-in notification service on a private session bus
// receives one notification per ended task, with the task's saved name and result; a click on one
// opens what the task saved; the setting switches them off; a service that starts after the window
// is found at the next end.

#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QVariantMap>
#include <QtTest>

#include "privatebus.h"
#include "rundir.h"
#include "scripteddialogs.h"
#include "shell/mainwindow.h"
#include "util/taskrecord.h"

// Stands in for the desktop's notification server: records each notification.
class NotificationsStandIn : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
  struct Shown {
    QString app, summary, body;
    QStringList actions;
  };
  QList<Shown> shown;

public slots:
  uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap&, int) {
    shown.push_back({app, summary, body, actions});
    return static_cast<uint>(shown.size());
  }
};

namespace {

struct Started {
  Started() : window(dir.path(), dialogs) {
    window.setUrlOpener([this](const QUrl& address) {
      opened.push_back(address);
      return true;
    });
    window.setEngineStopper([] {});
    ok = window.initialize();
  }
  RunDir dir;
  ScriptedDialogs dialogs;
  shell::MainWindow window;
  std::vector<QUrl> opened;
  bool ok = false;
};

}  // namespace

class NotificationsTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() {
    QVERIFY(bus_.running());
    standIn_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus_.address(), QStringLiteral("standin")));
    QVERIFY(standIn_->isConnected());
    QVERIFY(standIn_->registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server_,
                                     QDBusConnection::ExportAllSlots));
  }
  void cleanupTestCase() {
    standIn_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("standin"));
  }

  void oneNotificationPerEndedTask() {
    server_.shown.clear();
    Started s;
    QVERIFY(s.ok);
    // No server yet: an end goes by untold, and nothing waits.
    util::LiveTask early = util::liveTask("https://live.test/r1", "https://live.test/1.flv", "早到的直播", "1700000000000-000010");
    early.state = util::TaskState::Done;
    s.window.liveList().add(early);
    s.window.taskEnded(util::ListKind::Live, early.taskId, util::TaskState::Done);
    QCoreApplication::processEvents();
    QVERIFY(standIn_->registerService(QStringLiteral("org.freedesktop.Notifications")));

    const QString folder = s.dir.file(QStringLiteral("Download/保温杯"));
    QDir().mkpath(folder);
    util::ProductTask product = util::productTask("https://shop.test/g", "保温杯", "77", "1700000000000-000011");
    product.state = util::TaskState::Failed;
    product.savedPath = folder.toStdString();
    s.window.goodsList().add(product);
    s.window.taskEnded(util::ListKind::Goods, product.taskId, util::TaskState::Failed);

    // A saved replay's row goes before its end is told.
    const QString replayFile = s.dir.file(QStringLiteral("回放 一.mp4"));
    util::ReplayTaskRecord replay = util::replayTask("", "https://r.test/1.m3u8", "回放 一", "1700000000000-000012");
    replay.state = util::TaskState::Done;
    replay.savedPath = replayFile.toStdString();
    s.window.replayList().add(replay);
    s.window.replayList().removeTask(replay.taskId);
    s.window.taskEnded(util::ListKind::Replay, replay.taskId, util::TaskState::Done);

    util::ReplayTaskRecord unreadable = util::replayTask("", "https://r.test/2.m3u8", "回放 二", "1700000000000-000013");
    unreadable.state = util::TaskState::Unreadable;
    s.window.replayList().add(unreadable);
    s.window.taskEnded(util::ListKind::Replay, unreadable.taskId, util::TaskState::Unreadable);

    QTRY_COMPARE(server_.shown.size(), 3);
    QCOMPARE(server_.shown[0].app, QStringLiteral("Fetchora"));
    QCOMPARE(server_.shown[0].summary, QStringLiteral("保温杯"));
    QCOMPARE(server_.shown[0].body, QStringLiteral("下载失败：") + folder);
    QCOMPARE(server_.shown[1].summary, QStringLiteral("回放 一"));
    QCOMPARE(server_.shown[1].body, QStringLiteral("下载完成：") + replayFile);
    QCOMPARE(server_.shown[2].summary, QStringLiteral("回放 二"));
    QCOMPARE(server_.shown[2].body, QStringLiteral("解析出错"));
    QVERIFY(server_.shown[2].actions.isEmpty());

    // Clicking the replay's notification opens its file.
    QDBusMessage click = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                    QStringLiteral("org.freedesktop.Notifications"),
                                                    QStringLiteral("ActionInvoked"));
    click << uint(2) << QStringLiteral("default");
    QVERIFY(standIn_->send(click));
    QTRY_COMPARE(s.opened.size(), std::size_t{1});
    QCOMPARE(s.opened[0], QUrl::fromLocalFile(replayFile));

    // Switched off on the settings page: the next end is not told.
    auto* box = s.window.findChild<QCheckBox*>(QStringLiteral("chkNotify"));
    QVERIFY(box);
    QCOMPARE(box->text(), QStringLiteral("任务结束时显示桌面通知"));
    QVERIFY(box->isChecked());
    box->setChecked(false);
    QVERIFY(s.dir.settingsText().contains("checkedNotify=假"));
    s.window.taskEnded(util::ListKind::Live, early.taskId, util::TaskState::Done);
    // Switched on again, the next end is the next one told: the one before was not.
    box->setChecked(true);
    s.window.taskEnded(util::ListKind::Replay, unreadable.taskId, util::TaskState::Unreadable);
    QTRY_COMPARE(server_.shown.size(), 4);
    QCOMPARE(server_.shown[3].summary, QStringLiteral("回放 二"));
    QVERIFY(standIn_->unregisterService(QStringLiteral("org.freedesktop.Notifications")));
  }

private:
  PrivateBus bus_;
  NotificationsStandIn server_;
  std::unique_ptr<QDBusConnection> standIn_;
};

QTEST_MAIN(NotificationsTest)
#include "notifications_test.moc"
