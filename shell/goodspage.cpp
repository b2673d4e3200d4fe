#include "shell/goodspage.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/capturepagetasks.h"
#include "shell/evenwrap.h"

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

  auto* tasks = captureTaskGroup(
      model, TaskListModel::Kind::Goods, QStringLiteral("lstGoodsVideo"), QStringLiteral("透明标签3"),
      [this](QGroupBox* group, TaskTable*, QHBoxLayout* buttons) {
        auto* openSaveDir = new QPushButton(QStringLiteral("打开下载目录"), group);
        openSaveDir->setObjectName(QStringLiteral("btnOpenSaveDir"));
        connect(openSaveDir, &QPushButton::clicked, this, &GoodsPage::openSaveFolderRequested);
        buttons->addWidget(openSaveDir);
      },
      this);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(capture);
  layout->addWidget(tasks, 1);
}

}  // namespace shell
