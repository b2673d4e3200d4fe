#include "shell/settingspage.h"

#include <algorithm>

#include <QCheckBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/accessiblenames.h"
#include "shell/dialogs.h"
#include "shell/linklabel.h"
#include "util/log.h"
#include "util/settings.h"

namespace shell {

namespace {

constexpr int capturePort = 7768;

struct FlagBox {
  Settings::Flag flag;
  const char* name;
  const char* caption;
};

// In the order the page shows them.
constexpr FlagBox flagBoxes[] = {
    {Settings::Flag::BgMusic, "chkBgMusic", "启用提示声音(抓取到/完成时)"},
    {Settings::Flag::AutoStartDownload, "chkAutoStartDownload", "单结果时，自动开始下载"},
    {Settings::Flag::SaveBreakVideo, "chkSaveBreakVideo", "可能卡顿的视频保留分段视频(修复模式才有效)"},
    {Settings::Flag::Video, "chkVideo", "视频类型 | .m3u8 .mp4 .flv"},
    {Settings::Flag::Audio, "chkAudio", "音频类型 | .mp3 .m4a"},
    {Settings::Flag::Mode, "chkMode", "下载模式 | 勾：默认模式 不勾：修复模式"},
    {Settings::Flag::Notify, "chkNotify", "任务结束时显示桌面通知"},
};

QString trimSpaces(const QString& text) {
  qsizetype begin = 0, end = text.size();
  while (begin < end && text[begin] == u' ') ++begin;
  while (end > begin && text[end - 1] == u' ') --end;
  return text.mid(begin, end - begin);
}

}  // namespace

SettingsPage::SettingsPage(Settings& settings, Dialogs& dialogs, const QString& helpAddress,
                           QWidget* parent)
    : QWidget(parent), settings_(settings), dialogs_(dialogs) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(buildOptions());
  layout->addWidget(buildCertificateHelp(helpAddress));
  layout->addStretch(1);
  nameEditsByTheirLabels(this);
}

QGroupBox* SettingsPage::buildOptions() {
  auto* options = new QGroupBox(QStringLiteral("参数设置"), this);
  auto* grid = new QGridLayout(options);
  int row = 0;
  for (const FlagBox& box : flagBoxes) {
    auto* check = new QCheckBox(QString::fromUtf8(box.caption), options);
    check->setObjectName(QString::fromUtf8(box.name));
    flagChecks_.emplace_back(box.flag, check);
    const Settings::Flag flag = box.flag;
    // toggled, not clicked: a tick by keyboard or an assistive tool is the user's change too.
    connect(check, &QCheckBox::toggled, this, [this, flag](bool on) { settings_.setFlag(flag, on); });
    grid->addWidget(check, row / 2, row % 2, 1, row % 2 ? 2 : 1);
    ++row;
  }
  row = (row + 1) / 2;

  savePath_ = new QLineEdit(options);
  savePath_->setObjectName(QStringLiteral("txtSavePath"));
  auto* selectPath = new QPushButton(QStringLiteral("修改"), options);
  selectPath->setObjectName(QStringLiteral("btnSelectPath"));
  connect(selectPath, &QPushButton::clicked, this, &SettingsPage::selectSaveFolder);
  auto* pathRow = new QHBoxLayout;
  pathRow->addWidget(new QLabel(QStringLiteral("保存目录"), options));
  pathRow->addWidget(savePath_, 1);
  pathRow->addWidget(selectPath);
  grid->addLayout(pathRow, row++, 0, 1, 3);

  threads_ = new QLineEdit(options);
  threads_->setObjectName(QStringLiteral("txtMaxThreads"));
  threads_->setMaximumWidth(80);
  // Every change of the text counts, whoever makes it; the page's own writes block the signal.
  connect(threads_, &QLineEdit::textChanged, this, &SettingsPage::threadCountEdited);
  auto* threadRow = new QHBoxLayout;
  threadRow->addWidget(new QLabel(QStringLiteral("线程数："), options));
  threadRow->addWidget(threads_);
  threadRow->addStretch(1);
  // The log of the run directory, opened as the other links open their pages.
  auto* logLink = new LinkLabel(QStringLiteral("打开日志"), options);
  logLink->setObjectName(QStringLiteral("lnkOpenLog"));
  // In a group box an unnamed control would take the box's title as its name.
  logLink->setAccessibleName(logLink->caption());
  connect(logLink, &LinkLabel::clicked, this, [this] {
    emit openUrlRequested(QUrl::fromLocalFile(QString::fromStdString(util::log::pathIn(settings_.runDir()))));
  });
  threadRow->addWidget(logLink);
  grid->addLayout(threadRow, row++, 0, 1, 3);
  grid->setColumnStretch(2, 1);
  return options;
}

QGroupBox* SettingsPage::buildCertificateHelp(const QString& helpAddress) {
  // The two links sit at the ends of the instruction lines that point at them.
  auto* certificate = new QGroupBox(QStringLiteral("安装证书操作说明"), this);
  auto* canvas = new QWidget(certificate);
  const QString firstLine = QStringLiteral("1. 在浏览器中打开网址: ");
  const QString thirdLine = QStringLiteral("3. 详细操作，请参考 ");
  auto* instructions = new QLabel(
      QStringLiteral("当程序启用抓取后，部分电脑的网页会打不开，这时就可以通过安装证书来解决这个问题。\n") +
          firstLine + QStringLiteral("\n2. 点击 Fetchora Root 证书 下载证书 双击下载文件 安装证书\n") +
          thirdLine,
      canvas);
  instructions->setObjectName(QStringLiteral("标签32"));
  instructions->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  instructions->setMargin(0);
  auto* pageLink = new LinkLabel(QStringLiteral("http://127.0.0.1:%1").arg(capturePort), canvas);
  pageLink->setObjectName(QStringLiteral("标签6"));
  connect(pageLink, &LinkLabel::clicked, this, [this] {
    emit openUrlRequested(QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(capturePort)));
  });
  helpLink_ = new LinkLabel(helpAddress, canvas);
  helpLink_->setObjectName(QStringLiteral("标签17"));
  connect(helpLink_, &LinkLabel::clicked, this,
          [this] { emit openUrlRequested(QUrl(helpLink_->caption())); });
  auto* notice = new QLabel(QStringLiteral("(注意: 打不开网页时，已开启了自动抓取)"), canvas);
  notice->setObjectName(QStringLiteral("标签18"));

  const QFontMetrics metrics(instructions->font());
  instructions->adjustSize();
  // Taken from the laid-out label, since fallback fonts for the Chinese text set the line height.
  const int line = instructions->height() / 4;
  pageLink->adjustSize();
  helpLink_->adjustSize();
  notice->adjustSize();
  pageLink->move(metrics.horizontalAdvance(firstLine), line);
  notice->move(pageLink->x() + pageLink->width() + metrics.horizontalAdvance(u' ') * 2, line);
  helpLink_->move(metrics.horizontalAdvance(thirdLine), 3 * line);
  canvas->setMinimumSize(
      std::max({instructions->width(), notice->x() + notice->width(), helpLink_->x() + helpLink_->width()}),
      std::max(instructions->height(), 4 * line));
  // For users who browse with their own Chromium or Firefox through the desktop proxy. Buttons of
  // the window alone: the engine's certificate page only tells, since a page that acted on a click
  // could be driven by any web site.
  auto* trust = new QPushButton(QStringLiteral("在本机浏览器中信任证书"), certificate);
  trust->setObjectName(QStringLiteral("btnTrustBrowsers"));
  connect(trust, &QPushButton::clicked, this, [this] { emit browserTrustRequested(true); });
  auto* untrust = new QPushButton(QStringLiteral("取消信任"), certificate);
  untrust->setObjectName(QStringLiteral("btnUntrustBrowsers"));
  connect(untrust, &QPushButton::clicked, this, [this] { emit browserTrustRequested(false); });
  auto* trustRow = new QHBoxLayout;
  trustRow->addWidget(trust);
  trustRow->addWidget(untrust);
  trustRow->addStretch(1);
  auto* certificateLayout = new QVBoxLayout(certificate);
  certificateLayout->addWidget(canvas);
  certificateLayout->addLayout(trustRow);
  return certificate;
}

void SettingsPage::showSettings() {
  savePath_->setText(QString::fromStdString(settings_.saveDir()));
  {
    // A loaded count outside 1 to 20 is shown and used as it is, without a warning.
    const QSignalBlocker quiet(threads_);
    threads_->setText(QString::number(settings_.threadCount()));
  }
  for (const auto& [flag, check] : flagChecks_) {
    const QSignalBlocker quiet(check);
    check->setChecked(settings_.flag(flag));
  }
}

void SettingsPage::threadCountEdited(const QString& text) {
  if (!settings_.setThreadCount(Settings::parseInteger(text.toStdString())))
    dialogs_.warning(this, QStringLiteral("提示"), QStringLiteral("线程数 只支持1-20"));
}

void SettingsPage::selectSaveFolder() {
  savePath_->setText(dialogs_.pickFolder(this, QStringLiteral("请选择视频输出目录："), savePath_->text()));
  if (savePath_->text().isEmpty()) savePath_->setText(QString::fromStdString(settings_.defaultSaveDir()));
  const QString folder = trimSpaces(savePath_->text());
  settings_.setSaveDir(folder.toStdString());
}

}  // namespace shell
