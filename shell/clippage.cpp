#include "shell/clippage.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "clip/scrambler.h"
#include "core/session.h"
#include "shell/dialogs.h"
#include "shell/readablelabel.h"
#include "util/frontend.h"

namespace shell {

namespace {

QLineEdit* edit(const char* name, const QString& text, QWidget* parent) {
  auto* box = new QLineEdit(text, parent);
  box->setObjectName(QString::fromUtf8(name));
  return box;
}

// The label beside a control: its text, less the colon, names the control for a screen reader.
QLabel* labelFor(QWidget* control, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setBuddy(control);
  QString name = text;
  if (name.endsWith(QStringLiteral("："))) name.chop(1);
  control->setAccessibleName(name);
  return label;
}

// Buttons and check boxes are announced by what they show.
template <typename Control>
Control* named(Control* control) {
  control->setAccessibleName(control->text());
  return control;
}

}  // namespace

// A page builder that only lays out its controls and connects them: it reads best whole, in the
// order the page shows them.
ClipPage::ClipPage(core::Session& session, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), session_(session), dialogs_(dialogs) {
  auto* cut = new QGroupBox(
      QStringLiteral("粘上网址 》 设置剪辑时间 》 设置保存文件名 》 开始剪辑下载 即可"), this);
  auto* url = url_ = edit("txtM3u8Url", QString(), cut);
  auto* selectFile = named(new QPushButton(QStringLiteral("选择本地文件..."), cut));
  selectFile->setObjectName(QStringLiteral("btnSelectFile"));
  connect(selectFile, &QPushButton::clicked, this, &ClipPage::selectFile);
  auto* begin = begin_ = edit("txtBegain", QString::fromUtf8(clip::unsetTime), cut);
  auto* end = end_ = edit("txtFinished", QString::fromUtf8(clip::unsetTime), cut);
  begin->setAccessibleDescription(QStringLiteral("时:分:秒"));
  end->setAccessibleDescription(QStringLiteral("时:分:秒"));
  auto* video = video_ = named(new QCheckBox(QStringLiteral("视频"), cut));
  video->setObjectName(QStringLiteral("chkCutVideo"));
  video->setChecked(true);
  auto* audio = audio_ = named(new QCheckBox(QStringLiteral("音频"), cut));
  audio->setObjectName(QStringLiteral("chkCutAudio"));
  audio->setChecked(true);
  auto* saveName = saveName_ = edit("txtSaveFilename", QString(), cut);
  auto* start = cut_ = named(new QPushButton(QStringLiteral("开始剪辑下载"), cut));
  start->setObjectName(QStringLiteral("btnCut"));
  connect(start, &QPushButton::clicked, this, &ClipPage::startCut);
  auto* openDownload = named(new QPushButton(QStringLiteral("打开下载目录"), cut));
  openDownload->setObjectName(QStringLiteral("btnOpenDownload"));
  connect(openDownload, &QPushButton::clicked, this, &ClipPage::openSaveFolderRequested);

  auto* grid = new QGridLayout(cut);
  grid->addWidget(labelFor(url, QStringLiteral("视频网址："), cut), 0, 0);
  grid->addWidget(url, 0, 1, 1, 4);
  grid->addWidget(selectFile, 1, 1);
  grid->addWidget(
      new QLabel(QStringLiteral("说明：若剪本地文件，文件名不可以用中文，只能包含英文和数字"), cut), 1,
      2, 1, 3);
  grid->addWidget(labelFor(begin, QStringLiteral("截取开始时间："), cut), 2, 0);
  grid->addWidget(begin, 2, 1);
  grid->addWidget(labelFor(end, QStringLiteral("截取结束时间："), cut), 2, 2);
  grid->addWidget(end, 2, 3);
  grid->addWidget(new QLabel(QStringLiteral("时:分:秒"), cut), 2, 4);
  auto* streams = new QHBoxLayout;
  streams->addWidget(video);
  streams->addWidget(audio);
  streams->addStretch(1);
  grid->addLayout(streams, 3, 1, 1, 4);
  grid->addWidget(labelFor(saveName, QStringLiteral("保存文件名："), cut), 4, 0);
  grid->addWidget(saveName, 4, 1, 1, 3);
  grid->addWidget(new QLabel(QStringLiteral(".mp4"), cut), 4, 4);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(start);
  buttons->addWidget(openDownload);
  buttons->addStretch(1);
  grid->addLayout(buttons, 5, 1, 1, 4);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);

  auto* state = new QGroupBox(QStringLiteral("剪辑处理状态"), this);
  auto* info = info_ = new ReadableLabel(state);
  info->setObjectName(QStringLiteral("lblCutInfo"));
  info->setAccessibleName(state->title());
  info->setWordWrap(true);
  info->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* stateLayout = new QVBoxLayout(state);
  stateLayout->addWidget(info);
  stateLayout->addStretch(1);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(cut);
  layout->addWidget(state, 1);
}

void ClipPage::takeAddress(const std::string& address) {
  url_->setText(QString::fromStdString(clip::scrambleText(address, clip::Scramble::Hide)));
}

void ClipPage::selectFile() {
  const std::string& runDir = session_.frontend().runDir();
  const QString downloadFolder = QString::fromStdString(runDir) + QStringLiteral("/Download");
  const QString chosen = dialogs_.pickFileIn(this, downloadFolder);
  if (chosen.isEmpty()) return;
  // The same test as the cut's, so that a file accepted here is one the cut will read.
  if (!clip::allowedSource(runDir, chosen.toStdString())) {
    dialogs_.warning(this, QStringLiteral("提示"),
                            QStringLiteral("当前本地文件只支持选择【") + downloadFolder +
                                QStringLiteral("】目录下的音视频进行处理!"));
    return;
  }
  url_->setText(chosen);
}

void ClipPage::startCut() {
  if (running_) return;
  clip::CutRequest request;
  request.source = url_->text().toStdString();
  request.from = begin_->text().toStdString();
  request.to = end_->text().toStdString();
  request.video = video_->isChecked();
  request.audio = audio_->isChecked();
  request.saveName = saveName_->text().toStdString();
  // Off from the press on, not only from the cut's own word: the cut begins on its thread a moment later.
  running_ = true;
  cut_->setEnabled(false);
  session_.startCut(std::move(request), *this, [this](const clip::CutResult&) {
    onPageThread([this] {
      running_ = false;
      cut_->setEnabled(true);
    });
  });
}

template <typename Show>
void ClipPage::onPageThread(Show show) {
  if (QThread::currentThread() == thread())
    show();
  else
    QMetaObject::invokeMethod(this, std::move(show), Qt::QueuedConnection);
}

void ClipPage::setCutInfo(const std::string& text) {
  onPageThread([this, shown = QString::fromStdString(text)] { info_->showText(shown); });
}

void ClipPage::setCutEnabled(bool enabled) {
  onPageThread([this, enabled] { cut_->setEnabled(enabled); });
}

void ClipPage::resetBoxes() {
  onPageThread([this] {
    url_->clear();
    begin_->setText(QString::fromUtf8(clip::unsetTime));
    end_->setText(QString::fromUtf8(clip::unsetTime));
    saveName_->clear();
  });
}

}  // namespace shell
