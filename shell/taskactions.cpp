#include "shell/taskactions.h"

#include <optional>
#include <utility>

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStringList>

#include "util/fileutil.h"
#include "util/sessionbus.h"
#include "util/tasklist.h"

namespace shell {

namespace {

constexpr const char* fileManagerService = "org.freedesktop.FileManager1";

}  // namespace

TaskActions::TaskActions(util::TaskList& list, Doers doers, QObject* parent)
    : QObject(parent), list_(list), doers_(std::move(doers)) {}

void TaskActions::perform(RowAction action, const QString& taskId) {
  const std::string id = taskId.toStdString();
  std::optional<util::Task> task;
  list_.read(id, [&task](const util::Task& t) { task = t; });
  if (!task) return;
  // Shown as the user knows it: an installed program's Download/ is a link.
  const QString saved = QString::fromStdString(util::userPath(doers_.runDir, util::savedPathOf(*task)));
  switch (action) {
    case RowAction::OpenFile:
      if (!saved.isEmpty()) doers_.open(QUrl::fromLocalFile(saved));
      break;
    case RowAction::ShowInFolder:
      if (!saved.isEmpty()) showInFolder(saved, doers_.open);
      break;
    case RowAction::CopyAddress:
      QGuiApplication::clipboard()->setText(QString::fromStdString(util::pageAddressOf(*task)));
      break;
    case RowAction::RetryFailed:
      doers_.retry(id);
      break;
  }
}

void TaskActions::showInFolder(const QString& path, const std::function<bool(const QUrl&)>& open) {
  // Without a bus, asking Qt for one would autolaunch one.
  if (util::sessionBusReachable()) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
    if (names && names->isServiceRegistered(QString::fromLatin1(fileManagerService)).value()) {
      QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(fileManagerService),
                                                         QStringLiteral("/org/freedesktop/FileManager1"),
                                                         QString::fromLatin1(fileManagerService),
                                                         QStringLiteral("ShowItems"));
      call.setAutoStartService(false);
      call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
      if (bus.send(call)) return;
    }
  }
  open(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

}  // namespace shell
