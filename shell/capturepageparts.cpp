#include "shell/capturepageparts.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "shell/evenwrap.h"
#include "shell/previewstrip.h"
#include "shell/tasktable.h"

namespace shell {

CaptureStep captureStep(const QString& title, const QString& boxText, const QString& boxName, const QString& howTo,
                        const QString& howToName, QWidget* page) {
  auto* group = new QGroupBox(title, page);
  auto* box = new QCheckBox(boxText, group);
  box->setObjectName(boxName);
  auto* howToLabel = new QLabel(howTo, group);
  howToLabel->setObjectName(howToName);
  wrapEvenly(howToLabel);
  auto* layout = new QHBoxLayout(group);
  layout->addWidget(box);
  layout->addWidget(howToLabel, 1);
  return {group, box, layout};
}

QGroupBox* captureTaskGroup(TaskListModel* model, util::ListKind kind, const QString& listName,
                            const QString& hintName,
                            const std::function<void(QGroupBox* group, TaskTable* list, QHBoxLayout* buttons)>& addButtons,
                            QWidget* page) {
  auto* tasks = new QGroupBox(QStringLiteral("第二步：任务列表"), page);
  auto* list = new TaskTable(model, kind, tasks);
  list->setObjectName(listName);
  auto* buttons = new QHBoxLayout;
  addButtons(tasks, list, buttons);
  auto* certificateHint =
      new QLabel(QStringLiteral("若打不开网页，请参考【系统设置】最下面的说明，安装证书即可。"), tasks);
  certificateHint->setObjectName(hintName);
  certificateHint->setAttribute(Qt::WA_TranslucentBackground);
  buttons->addWidget(certificateHint, 1);
  auto* tasksLayout = new QVBoxLayout(tasks);
  tasksLayout->addWidget(list, 1);
  tasksLayout->addWidget(new PreviewStrip(list, tasks));
  tasksLayout->addLayout(buttons);
  return tasks;
}

}  // namespace shell
