#include "shell/noticesound.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QSoundEffect>
#include <QUrl>

namespace shell {

NoticeSound::NoticeSound(QString wavePath, std::function<bool()> enabled, QObject* parent)
    : QObject(parent), wavePath_(std::move(wavePath)), enabled_(std::move(enabled)) {}

void NoticeSound::play() {
  if (!enabled_ || !enabled_()) return;
  QMetaObject::invokeMethod(this, &NoticeSound::playHere, Qt::QueuedConnection);
}

void NoticeSound::playHere() {
  // Without an output device the effect would claim to play forever; there is nothing to play on.
  if (QMediaDevices::audioOutputs().isEmpty()) return;
  if (!effect_) {
    effect_ = new QSoundEffect(this);
    effect_->setLoopCount(1);
    effect_->setSource(QUrl::fromLocalFile(wavePath_));
  }
  effect_->play();
}

}  // namespace shell
