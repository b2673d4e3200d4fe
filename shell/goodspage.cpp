#include "shell/goodspage.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/capturepageparts.h"
#include "shell/linkfield.h"

namespace shell {

GoodsPage::GoodsPage(TaskListModel* model, QWidget* parent) : QWidget(parent) {
  const CaptureStep capture = captureStep(
      QStringLiteral("第一步：开始抓取数据，创建新任务"), QStringLiteral("自动抓取商品数据"),
      QStringLiteral("chkGoodsFiddler"),
      QStringLiteral("说明：1. 勾选【自动抓取商品数据】 2. 在微信电脑端打开拼多多商品页面 "
                     "3. 听到两声铃响就会自动开始下载数据"),
      QStringLiteral("标签3"), this);
  captureBox_ = capture.box;
  // Shown beside the box but without an action: tasks come from captured pages only.
  auto* addToList = new QPushButton(QStringLiteral("加入任务列表"), capture.group);
  addToList->setObjectName(QStringLiteral("btnAddToList"));
  capture.layout->addWidget(addToList);

  auto* tasks = captureTaskGroup(
      model, util::ListKind::Goods, QStringLiteral("lstGoodsVideo"), QStringLiteral("透明标签3"),
      [this](QGroupBox* group, TaskTable*, QHBoxLayout* buttons) {
        auto* openSaveDir = new QPushButton(QStringLiteral("打开下载目录"), group);
        openSaveDir->setObjectName(QStringLiteral("btnOpenSaveDir"));
        connect(openSaveDir, &QPushButton::clicked, this, &GoodsPage::openSaveFolderRequested);
        buttons->addWidget(openSaveDir);
      },
      this);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(capture.group);
  linkField_ = new LinkField(QStringLiteral("商品链接"), QStringLiteral("txtGoodsLinks"), this);
  layout->addWidget(linkField_);
  layout->addWidget(tasks, 1);
}

}  // namespace shell
