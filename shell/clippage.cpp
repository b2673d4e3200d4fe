#include "shell/clippage.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace shell {

namespace {

QLineEdit* edit(const char* name, const QString& text, QWidget* parent) {
  auto* box = new QLineEdit(text, parent);
  box->setObjectName(QString::fromUtf8(name));
  return box;
}

}  // namespace

ClipPage::ClipPage(QWidget* parent) : QWidget(parent) {
  auto* cut = new QGroupBox(
      QStringLiteral("粘上网址 》 设置剪辑时间 》 设置保存文件名 》 开始剪辑下载 即可"), this);
  auto* url = edit("txtM3u8Url", QString(), cut);
  auto* selectFile = new QPushButton(QStringLiteral("选择本地文件..."), cut);
  selectFile->setObjectName(QStringLiteral("btnSelectFile"));
  auto* begin = edit("txtBegain", QStringLiteral("00:00:00"), cut);
  auto* end = edit("txtFinished", QStringLiteral("00:00:00"), cut);
  auto* video = new QCheckBox(QStringLiteral("视频"), cut);
  video->setObjectName(QStringLiteral("chkCutVideo"));
  video->setChecked(true);
  auto* audio = new QCheckBox(QStringLiteral("音频"), cut);
  audio->setObjectName(QStringLiteral("chkCutAudio"));
  audio->setChecked(true);
  auto* saveName = edit("txtSaveFilename", QString(), cut);
  auto* start = new QPushButton(QStringLiteral("开始剪辑下载"), cut);
  start->setObjectName(QStringLiteral("btnCut"));
  auto* openDownload = new QPushButton(QStringLiteral("打开下载目录"), cut);
  openDownload->setObjectName(QStringLiteral("btnOpenDownload"));
  connect(openDownload, &QPushButton::clicked, this, &ClipPage::openSaveFolderRequested);

  auto* grid = new QGridLayout(cut);
  grid->addWidget(new QLabel(QStringLiteral("视频网址："), cut), 0, 0);
  grid->addWidget(url, 0, 1, 1, 4);
  grid->addWidget(selectFile, 1, 1);
  grid->addWidget(
      new QLabel(QStringLiteral("说明：若剪本地文件，文件名不可以用中文，只能包含英文和数字"), cut), 1,
      2, 1, 3);
  grid->addWidget(new QLabel(QStringLiteral("截取开始时间："), cut), 2, 0);
  grid->addWidget(begin, 2, 1);
  grid->addWidget(new QLabel(QStringLiteral("截取结束时间："), cut), 2, 2);
  grid->addWidget(end, 2, 3);
  grid->addWidget(new QLabel(QStringLiteral("时:分:秒"), cut), 2, 4);
  auto* streams = new QHBoxLayout;
  streams->addWidget(video);
  streams->addWidget(audio);
  streams->addStretch(1);
  grid->addLayout(streams, 3, 1, 1, 4);
  grid->addWidget(new QLabel(QStringLiteral("保存文件名："), cut), 4, 0);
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
  auto* info = new QLabel(state);
  info->setObjectName(QStringLiteral("lblCutInfo"));
  info->setWordWrap(true);
  info->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* stateLayout = new QVBoxLayout(state);
  stateLayout->addWidget(info);
  stateLayout->addStretch(1);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(cut);
  layout->addWidget(state, 1);
}

}  // namespace shell
