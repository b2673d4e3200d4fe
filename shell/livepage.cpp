#include "shell/livepage.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "download/liverecorder.h"
#include "shell/capturepagetasks.h"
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

  auto* tasks = captureTaskGroup(
      model, TaskListModel::Kind::Live, QStringLiteral("lstLiveVideo"), QStringLiteral("透明标签4"),
      [this](QGroupBox* group, TaskTable* list, QHBoxLayout* buttons) {
        auto* stop = new QPushButton(QStringLiteral("停止下载"), group);
        stop->setObjectName(QStringLiteral("btnStopDownload"));
        auto* openSaveDir = new QPushButton(QStringLiteral("打开下载目录"), group);
        openSaveDir->setObjectName(QStringLiteral("btnOpenSaveDir1"));
        connect(openSaveDir, &QPushButton::clicked, this, &LivePage::openSaveFolderRequested);
        connect(stop, &QPushButton::clicked, this, [this, list] {
          const std::vector<int> rows = list->selectedRowIndices();
          emit stopRequested(rows.empty() ? -1 : rows.front());
        });
        buttons->addWidget(stop);
        buttons->addWidget(openSaveDir);
      },
      this);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(capture);
  layout->addWidget(tasks, 1);
}

}  // namespace shell
