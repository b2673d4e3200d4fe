#include "shell/goodspage.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/evenwrap.h"
#include "shell/tasktable.h"

namespace shell {

GoodsPage::GoodsPage(TaskListModel* model, QWidget* parent) : QWidget(parent) {
  auto* capture = new QGroupBox(QStringLiteral("第一步：开始抓取数据，创建新任务"), this);
  auto* capturing = captureBox_ = new QCheckBox(QStringLiteral("自动抓取商品数据"), capture);
  capturing->setObjectName(QStringLiteral("chkGoodsFiddler"));
  auto* howTo = new QLabel(
      QStringLiteral("说明：1. 勾选【自动抓取商品数据】 2. 在微信电脑端打开拼多多商品页面 "
                     "3. 听到两声铃响就会自动开始下载数据"),
      capture);
  howTo->setObjectName(QStringLiteral("标签3"));
  wrapEvenly(howTo);
  // Shown beside the box but without an action: tasks come from captured pages only.
  auto* addToList = new QPushButton(QStringLiteral("加入任务列表"), capture);
  addToList->setObjectName(QStringLiteral("btnAddToList"));
  auto* captureLayout = new QHBoxLayout(capture);
  captureLayout->addWidget(capturing);
  captureLayout->addWidget(howTo, 1);
  captureLayout->addWidget(addToList);

  auto* tasks = new QGroupBox(QStringLiteral("第二步：任务列表"), this);
  auto* list = new TaskTable(model, TaskListModel::Kind::Goods, tasks);
  list->setObjectName(QStringLiteral("lstGoodsVideo"));
  auto* openSaveDir = new QPushButton(QStringLiteral("打开下载目录"), tasks);
  openSaveDir->setObjectName(QStringLiteral("btnOpenSaveDir"));
  connect(openSaveDir, &QPushButton::clicked, this, &GoodsPage::openSaveFolderRequested);
  auto* certificateHint =
      new QLabel(QStringLiteral("若打不开网页，请参考【系统设置】最下面的说明，安装证书即可。"), tasks);
  certificateHint->setObjectName(QStringLiteral("透明标签3"));
  certificateHint->setAttribute(Qt::WA_TranslucentBackground);
  auto* buttons = new QHBoxLayout;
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
