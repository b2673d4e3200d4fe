/*
 * Builds the replay page and turns its buttons into calls on the session or signals to the window.
 * Opening the capture page, opening the folder and cutting a clip leave as signals, while the
 * download button presses the session's replay queue directly. Deleting goes through the selected
 * rows, a question to the user and the queue. The table, its preview strip and the delete and cut
 * actions all work on the same list_, and messages to the user go out through status_.
 */
#include "shell/replaypage.h"

#include <algorithm>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/session.h"
#include "download/replayqueue.h"
#include "shell/dialogs.h"
#include "shell/linkfield.h"
#include "shell/previewstrip.h"
#include "shell/tasktable.h"

namespace shell {

// A page builder that only lays out its controls and connects them: it reads best whole, in the
// order the page shows them.
ReplayPage::ReplayPage(TaskListModel* model, Dialogs& dialogs, core::Session& session, StatusText status,
                       QWidget* parent)
    : QWidget(parent), dialogs_(dialogs), session_(session), status_(std::move(status)) {
  auto* capture = new QGroupBox(QStringLiteral("第一步：开始抓取数据，创建新任务"), this);
  auto* openWeb = new QPushButton(QStringLiteral("开始抓取回放视频"), capture);
  openWeb->setObjectName(QStringLiteral("btnOpenWeb"));
  // The click is passed straight on as the page's own signal, so the page needs no knowledge of
  // the capture window.
  connect(openWeb, &QPushButton::clicked, this, &ReplayPage::openWebRequested);
  auto* howTo = new QLabel(QStringLiteral("说明：只能下载关注的主播的回放视频\n"
                                          "         1. 点击【开始抓取回放视频】 \n"
                                          "         2. 在弹出窗口中，通过手机短信登陆拼多多 \n"
                                          "         3. 找到并点开回放视频，听到两声铃响 就抓取到了视频地址了\n"
                                          "         4. 点击【开始下载】就可以排队下载了，可以继续加入任务到队列\n"
                                          "      "),
                           capture);
  howTo->setObjectName(QStringLiteral("标签13"));
  auto* captureLayout = new QHBoxLayout(capture);
  captureLayout->addWidget(openWeb, 0, Qt::AlignTop);
  captureLayout->addWidget(howTo, 1);

  auto* tasks = new QGroupBox(QStringLiteral("第二步：任务列表"), this);
  list_ = new TaskTable(model, util::ListKind::Replay, tasks);
  list_->setObjectName(QStringLiteral("lstVideo"));
  auto* download = new QPushButton(QStringLiteral("开始下载"), tasks);
  download->setObjectName(QStringLiteral("btnDownloadReplay"));
  connect(download, &QPushButton::clicked, this, [this] { session_.pressReplayQueue(); });
  auto* deleteTasks = new QPushButton(QStringLiteral("删除选中任务"), tasks);
  deleteTasks->setObjectName(QStringLiteral("btnDelTask"));
  connect(deleteTasks, &QPushButton::clicked, this, &ReplayPage::deleteSelectedTasks);
  auto* toCut = new QPushButton(QStringLiteral("剪辑下载"), tasks);
  toCut->setObjectName(QStringLiteral("btnToCut"));
  connect(toCut, &QPushButton::clicked, this, [this] {
    // Cutting takes a single task, though the list allows several selected rows.
    const std::vector<int> selected = list_->selectedRowIndices();
    if (selected.empty()) {
      status_("请先选择要操作的任务项");
      return;
    }
    // With several rows selected only the current one goes, when it is among them.
    const int current = list_->currentIndex().row();
    const bool currentSelected = std::find(selected.begin(), selected.end(), current) != selected.end();
    // With rows 2 and 5 selected and 5 current, row 5 goes. If the current row is 7, outside the
    // selection, the first entry of the selection list goes instead.
    const std::optional<util::Task> task = list_->taskModel()->taskAt(currentSelected ? current : selected.front());
    // The address is empty when the row no longer holds a task, and the signal is still sent, so
    // its receiver must cope with an empty address.
    emit cutRequested(QString::fromStdString(task ? util::streamAddressOf(*task) : std::string()));
  });
  auto* openSaveDir = new QPushButton(QStringLiteral("打开下载目录"), tasks);
  openSaveDir->setObjectName(QStringLiteral("btnOpenSaveDir2"));
  connect(openSaveDir, &QPushButton::clicked, this, &ReplayPage::openSaveFolderRequested);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(download);
  buttons->addWidget(deleteTasks);
  buttons->addWidget(toCut);
  buttons->addWidget(openSaveDir);
  buttons->addStretch(1);
  auto* tasksLayout = new QVBoxLayout(tasks);
  tasksLayout->addWidget(list_, 1);
  // The strip connects itself to the list's selection and model, so it needs no further wiring
  // here, but list_ must exist first.
  tasksLayout->addWidget(new PreviewStrip(list_, tasks));
  tasksLayout->addLayout(buttons);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(capture);
  // The link field is created after the task group but added to the layout before it, so it
  // appears between the two steps.
  linkField_ = new LinkField(QStringLiteral("回放链接"), QStringLiteral("txtReplayLinks"), this);
  layout->addWidget(linkField_);
  // The task group takes the spare height, and within it the list does.
  layout->addWidget(tasks, 1);
}

ReplayPage::~ReplayPage() = default;

// Works in three steps: ask, copy the selected tasks, then delete by ID. Nothing is touched when
// the selection is empty or the user declines.
void ReplayPage::deleteSelectedTasks() {
  const std::vector<int> selected = list_->selectedRowIndices();
  if (selected.empty()) {
    status_("没有选择要操作的任务，无法操作!");
    return;
  }
  if (!dialogs_.question(this, QStringLiteral("提示"), QStringLiteral("确定要删除选中的任务吗? 不可撤销的哦~")))
    return;
  // The tasks the selected rows show, by their IDs: other threads may move the store's rows.
  util::MemoryTaskList& store = list_->taskModel()->store();
  // A default-mode download keeps "准备中..." while it runs, so the queue guards its task as well.
  download::ReplayQueue& queue = session_.replayQueue();
  // All tasks are copied before the first deletion, because row numbers shift as rows go: with
  // rows 1 and 3 selected, removing row 1 would move the other task to row 2. A row that has no
  // task by now is skipped.
  std::vector<util::Task> tasks;
  for (const int row : selected)
    if (std::optional<util::Task> task = list_->taskModel()->taskAt(row)) tasks.push_back(std::move(*task));
  for (const util::Task& task : tasks)
    if (util::stateOf(task) != util::TaskState::Downloading) queue.deleteTask(store, util::taskIdOf(task));
  status_("已删除选中的任务!");
}

}  // namespace shell
