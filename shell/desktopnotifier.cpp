#include "shell/desktopnotifier.h"

#include <utility>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include "util/sessionbus.h"

namespace shell {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString interfaceName = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

DesktopNotifier::DesktopNotifier(std::function<bool(const QUrl&)> open, QObject* parent)
    : QObject(parent), open_(std::move(open)) {}

void DesktopNotifier::notify(const QString& summary, const QString& body, const QString& savedPath) {
  if (!util::sessionBusReachable()) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
  if (!names || !names->isServiceRegistered(service).value()) return;
  if (!listening_) {
    listening_ = bus.connect(QString(), objectPath, interfaceName, QStringLiteral("ActionInvoked"), this,
                             SLOT(actionInvoked(uint,QString))) &&
                 bus.connect(QString(), objectPath, interfaceName, QStringLiteral("NotificationClosed"), this,
                             SLOT(notificationClosed(uint,uint)));
  }
  QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, interfaceName, QStringLiteral("Notify"));
  call.setAutoStartService(false);
  const QStringList actions = savedPath.isEmpty() ? QStringList() : QStringList{QStringLiteral("default"), QStringLiteral("打开")};
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("org.fetchora.Fetchora"));
  call << QStringLiteral("Fetchora") << uint(0) << QStringLiteral("org.fetchora.Fetchora") << summary << body
       << actions << hints << int(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, savedPath] {
    const QDBusPendingReply<uint> reply = *watcher;
    if (!reply.isError() && !savedPath.isEmpty()) clickOpens_[reply.value()] = savedPath;
    watcher->deleteLater();
  });
}

void DesktopNotifier::actionInvoked(uint id, const QString& action) {
  const auto found = clickOpens_.find(id);
  if (found == clickOpens_.end() || action != QLatin1String("default")) return;
  open_(QUrl::fromLocalFile(found->second));
}

void DesktopNotifier::notificationClosed(uint id, uint) { clickOpens_.erase(id); }

}  // namespace shell
