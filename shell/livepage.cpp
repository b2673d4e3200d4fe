#include "shell/livepage.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "download/liverecorder.h"
#include "shell/evenwrap.h"
#include "shell/tasktable.h"

namespace shell {

LivePage::LivePage(TaskListModel* model, QWidget* parent) : QWidget(parent) {
  auto* capture = new QGroupBox(QStringLiteral("第一步：抓取视频地址，创建新任务"), this);
  auto* capturing = captureBox_ = new QCheckBox(QStringLiteral("自动抓取拼多多直播"), capture);
  capturing->setObjectName(QStringLiteral("chkLiveFiddler"));
  auto* howTo = new QLabel(
      QStringLiteral("说明：1. 勾选【自动抓取拼多多直播】 2. 在微信电脑端点开拼多多直播页面 "
                     "3. 听到两声铃响就会自动开始下载数据"),
      capture);
  howTo->setObjectName(QStringLiteral("标签4"));
  wrapEvenly(howTo);
  auto* captureLayout = new QHBoxLayout(capture);
  captureLayout->addWidget(capturing);
  captureLayout->addWidget(howTo, 1);

  auto* tasks = new QGroupBox(QStringLiteral("第二步：任务列表"), this);
  auto* list = new TaskTable(model, TaskListModel::Kind::Live, tasks);
  list->setObjectName(QStringLiteral("lstLiveVideo"));
  auto* stop = new QPushButton(QStringLiteral("停止下载"), tasks);
  stop->setObjectName(QStringLiteral("btnStopDownload"));
  auto* openSaveDir = new QPushButton(QStringLiteral("打开下载目录"), tasks);
  openSaveDir->setObjectName(QStringLiteral("btnOpenSaveDir1"));
  connect(openSaveDir, &QPushButton::clicked, this, &LivePage::openSaveFolderRequested);
  connect(stop, &QPushButton::clicked, this, [this, list] {
    const std::vector<int> rows = list->selectedRowIndices();
    emit stopRequested(rows.empty() ? -1 : rows.front());
  });
  auto* certificateHint =
      new QLabel(QStringLiteral("若打不开网页，请参考【系统设置】最下面的说明，安装证书即可。"), tasks);
  certificateHint->setObjectName(QStringLiteral("透明标签4"));
  certificateHint->setAttribute(Qt::WA_TranslucentBackground);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(stop);
  buttons->addWidget(openSaveDir);
  buttons->addWidget(certificateHint, 1);
  auto* tasksLayout = new QVBoxLayout(tasks);
  tasksLayout->addWidget(list, 1);
  tasksLayout->addLayout(buttons);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(capture);
  layout->addWidget(tasks, 1);
}

}  // namespace shell
