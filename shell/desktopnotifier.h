#pragma once

#include <functional>
#include <map>

#include <QObject>
#include <QString>
#include <QUrl>

namespace shell {

// Tells the desktop that a task has ended: org.freedesktop.Notifications.Notify on the session
// bus. The service is looked for at each notification, so one that starts after the program is
// used; none is ever started, and without a session bus nothing is asked at all (asking would
// autolaunch one). Clicking a notification opens what the task saved.
class DesktopNotifier : public QObject {
  Q_OBJECT

public:
  // open: the desktop's "open" (xdg-open), for a notification that is clicked.
  explicit DesktopNotifier(std::function<bool(const QUrl&)> open, QObject* parent = nullptr);

  // Shows summary (the task's saved name) and body (its result); savedPath, when not empty, is
  // opened when the notification is clicked. Nothing waits for the notification service.
  void notify(const QString& summary, const QString& body, const QString& savedPath);

private slots:
  void actionInvoked(uint id, const QString& action);
  void notificationClosed(uint id, uint reason);

private:
  std::function<bool(const QUrl&)> open_;
  bool listening_ = false;
  std::map<uint, QString> clickOpens_;  // notification id → what a click opens
};

}  // namespace shell
