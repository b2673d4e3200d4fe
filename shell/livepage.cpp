#include "shell/livepage.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "download/liverecorder.h"
#include "shell/capturepageparts.h"
#include "shell/linkfield.h"
#include "shell/tasktable.h"

namespace shell {

LivePage::LivePage(TaskListModel* model, QWidget* parent) : QWidget(parent) {
  const CaptureStep capture = captureStep(
      QStringLiteral("第一步：抓取视频地址，创建新任务"), QStringLiteral("自动抓取拼多多直播"),
      QStringLiteral("chkLiveFiddler"),
      QStringLiteral("说明：1. 勾选【自动抓取拼多多直播】 2. 在微信电脑端点开拼多多直播页面 "
                     "3. 听到两声铃响就会自动开始下载数据"),
      QStringLiteral("标签4"), this);
  captureBox_ = capture.box;

  auto* tasks = captureTaskGroup(
      model, util::ListKind::Live, QStringLiteral("lstLiveVideo"), QStringLiteral("透明标签4"),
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
  layout->addWidget(capture.group);
  linkField_ = new LinkField(QStringLiteral("直播链接"), QStringLiteral("txtLiveLinks"), this);
  layout->addWidget(linkField_);
  layout->addWidget(tasks, 1);
}

}  // namespace shell
