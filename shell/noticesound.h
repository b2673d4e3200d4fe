#pragma once

#include <functional>

#include <QObject>
#include <QString>

class QSoundEffect;

namespace shell {

// The notification chime. play() may be called from any thread and never waits for the sound.
class NoticeSound : public QObject {
  Q_OBJECT

public:
  // enabled is asked at every play, so that a change of the setting counts at once.
  NoticeSound(QString wavePath, std::function<bool()> enabled, QObject* parent = nullptr);

  void play();

private:
  void playHere();

  QString wavePath_;
  std::function<bool()> enabled_;
  QSoundEffect* effect_ = nullptr;
};

}  // namespace shell
