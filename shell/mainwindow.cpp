#include "shell/mainwindow.h"

#include <algorithm>
#include <utility>

#include <QAction>
#include <QCheckBox>
#include <QKeySequence>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QDesktopServices>
#include <QLabel>
#include <QMetaObject>
#include <QScreen>
#include <QScrollArea>
#include <QMoveEvent>
#include <QShowEvent>
#include <QStatusBar>
#include <QWindow>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include "capture/browsertrust.h"
#include "capture/captureswitches.h"
#include "core/session.h"
#include "download/leftovers.h"
#include "download/liverecorder.h"
#include "shell/clippage.h"
#include "shell/desktopnotifier.h"
#include "shell/dialogs.h"
#include "shell/goodspage.h"
#include "shell/linkfield.h"
#include "shell/livepage.h"
#include "shell/noticesound.h"
#include "shell/replaypage.h"
#include "shell/settingspage.h"
#include "shell/statuslabel.h"
#include "shell/taskactions.h"
#include "shell/startup.h"
#include "shell/tasklistmodel.h"
#include "util/fileutil.h"
#include "util/log.h"

namespace shell {

MainWindow::MainWindow(QString runDir, Dialogs& dialogs, QWidget* parent)
    : QMainWindow(parent),
      runDir_(std::move(runDir)),
      runDirText_(runDir_.toStdString()),
      dialogs_(dialogs),
      settings_(runDir_.toStdString()),
      urlOpener_([this](const QUrl& address) { return openWithDesktop(address); }),
      engineStopper_([this] { session_->switches().stopEngine(); }) {
  session_ = std::make_unique<core::Session>(*this);
  goodsModel_ = std::make_unique<TaskListModel>(goodsList(), util::ListKind::Goods);
  replayModel_ = std::make_unique<TaskListModel>(replayList(), util::ListKind::Replay);
  liveModel_ = std::make_unique<TaskListModel>(liveList(), util::ListKind::Live);

  setWindowTitle(QString::fromUtf8(designCaption));
  resize(designWidth, designHeight);

  auto* goods = new GoodsPage(goodsModel_.get());
  auto* replay = new ReplayPage(replayModel_.get(), dialogs_, *session_,
                                [this](const std::string& text) { setStatusText(text); });
  auto* live = new LivePage(liveModel_.get());
  clipPage_ = new ClipPage(*session_, dialogs_);
  settingsPage_ = new SettingsPage(settings_, dialogs_, certificateHelpAddress());
  addPages(goods, replay, live);
  connectCaptureBoxes(goods, live);
  linkFields_[0] = goods->linkField();
  linkFields_[1] = replay->linkField();
  linkFields_[2] = live->linkField();
  connectLinkFields();
  connectPageRequests(goods, replay, live);
  connectRowActions();
  notifier_ = new DesktopNotifier([this](const QUrl& address) { return urlOpener_(address); }, this);
  connect(this, &MainWindow::taskFinished, this, &MainWindow::notifyTaskEnd);
  addStatusBar();
  addQuitShortcut();
  notice_ = new NoticeSound(runDir_ + QStringLiteral("/Bin/bgMusic.wav"),
                            [this] { return settings_.flag(Settings::Flag::BgMusic); }, this);
}

MainWindow::~MainWindow() {
  // The session's threads, a product batch on the batches' worker and the recordings report to this
  // window until they end: they end first, while everything they report to is still here, and their
  // waits for the tools and for answers end early.
  releaseWaits();
  session_->end();
  // The views before the lists they listen to.
  goodsModel_.reset();
  replayModel_.reset();
  liveModel_.reset();
  session_.reset();
}

void MainWindow::releaseWaits() {
  {
    std::lock_guard lock(answerMutex_);
    closing_ = true;
  }
  answered_.notify_all();
}

void MainWindow::addPages(GoodsPage* goods, ReplayPage* replay, LivePage* live) {
  auto* central = new QWidget(this);
  tabs_ = new QTabWidget(central);
  tabs_->setObjectName(QStringLiteral("selMainTabs"));
  const std::pair<QWidget*, QString> pages[] = {
      {goods, QStringLiteral("主图+视频+详情图下载")}, {replay, QStringLiteral("直播回放下载")},
      {live, QStringLiteral("直播视频下载")},           {clipPage_, QStringLiteral("剪辑助手")},
      {settingsPage_, QStringLiteral("系统设置")}};
  for (const auto& [page, caption] : pages) {
    // A screen lower than the design scrolls the page rather than cut the window off.
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // Its controls take the focus, and it keeps the focused one in view; a stop of its own between
    // the tab bar and the page's first control would show nothing.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);
    scroll->setWidget(page);
    // A page is announced by its tab's caption.
    scroll->setAccessibleName(caption);
    page->setAccessibleName(caption);
    tabs_->addTab(scroll, caption);
    if (page == clipPage_) clipTab_ = scroll;
  }
  tabs_->setCurrentIndex(0);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(8, 8, 8, 0);
  layout->addWidget(tabs_);
  setCentralWidget(central);
}

void MainWindow::connectCaptureBoxes(GoodsPage* goods, LivePage* live) {
  // toggled, not clicked: a tick by keyboard or an assistive tool must start capturing too. The
  // program's own unticking goes through setCaptureBox, whose blocked signals run no handler.
  captureBoxes_[static_cast<int>(util::CaptureBox::Goods)] = goods->captureBox();
  captureBoxes_[static_cast<int>(util::CaptureBox::Live)] = live->captureBox();
  connect(goods->captureBox(), &QCheckBox::toggled, this, [this](bool ticked) {
    boxTicked_[static_cast<int>(util::CaptureBox::Goods)] = ticked;
    session_->switches().goodsBoxToggled(ticked);
  });
  connect(live->captureBox(), &QCheckBox::toggled, this, [this](bool ticked) {
    boxTicked_[static_cast<int>(util::CaptureBox::Live)] = ticked;
    session_->switches().liveBoxToggled(ticked);
  });
}

void MainWindow::connectLinkFields() {
  for (int source = 0; source < 3; ++source) {
    connect(linkFields_[source], &LinkField::openRequested, this, [this, source] {
      std::string refused;
      const std::vector<std::string> links = linkFields_[source]->takeLinks(refused);
      if (!refused.empty()) setStatusText(refused);
      QStringList addresses;
      for (const std::string& link : links) addresses << QString::fromStdString(link);
      if (!addresses.isEmpty()) emit openLinksRequested(addresses, source);
    });
  }
}

void MainWindow::connectPageRequests(GoodsPage* goods, ReplayPage* replay, LivePage* live) {
  connect(replay, &ReplayPage::openWebRequested, this, &MainWindow::openWebRequested);
  connect(replay, &ReplayPage::cutRequested, this, [this](const QString& address) {
    clipPage_->takeAddress(address.toStdString());
    tabs_->setCurrentWidget(clipTab_);
  });
  connect(goods, &GoodsPage::openSaveFolderRequested, this, &MainWindow::openSaveFolder);
  connect(replay, &ReplayPage::openSaveFolderRequested, this, &MainWindow::openSaveFolder);
  connect(live, &LivePage::openSaveFolderRequested, this, &MainWindow::openSaveFolder);
  connect(live, &LivePage::stopRequested, this, [this](int row) {
    session_->stopRecording(liveModel_->taskIdAt(row).toStdString());
  });
  connect(clipPage_, &ClipPage::openSaveFolderRequested, this, &MainWindow::openSaveFolder);
  connect(settingsPage_, &SettingsPage::openUrlRequested, this, &MainWindow::openLink);
  connect(settingsPage_, &SettingsPage::browserTrustRequested, this, [this](bool trust) {
    const QByteArray home = qgetenv("HOME");
    const auto stores = capture::setRootTrust(home.toStdString(), runDirText_ + "/Bin/fetchora-root.crt", trust);
    setStatusText(capture::trustStatusText(stores, trust));
  });
}

void MainWindow::addStatusBar() {
  auto* bar = new QStatusBar(this);
  bar->setObjectName(QStringLiteral("StaBar"));
  bar->setAccessibleName(QStringLiteral("状态栏"));
  bar->setSizeGripEnabled(false);
  statusLabel_ = new StatusLabel(QString::fromUtf8(designStatusText), bar);
  statusLabel_->setContentsMargins(4, 0, 4, 0);
  bar->addWidget(statusLabel_, 1);
  setStatusBar(bar);
}

void MainWindow::addQuitShortcut() {
  // Ctrl+Q asks the close question, as the close button does.
  auto* quit = new QAction(QStringLiteral("退出"), this);
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setShortcutContext(Qt::ApplicationShortcut);
  connect(quit, &QAction::triggered, this, &QWidget::close);
  addAction(quit);
}

void MainWindow::fitToScreen(int wantedHeight) {
  QScreen* shownOn = screen();
  if (!shownOn) return;
  const QRect area = shownOn->availableGeometry();
  // The frame is known once the window is shown; before that it counts as none.
  const int frame = std::max(0, frameGeometry().height() - height());
  const int fitting = std::max(minimumHeight(), std::min(wantedHeight, area.height() - frame));
  if (fitting != height()) resize(width(), fitting);
  if (frameGeometry().bottom() > area.bottom() || frameGeometry().top() < area.top())
    move(x(), std::max(area.top(), area.bottom() + 1 - frameGeometry().height()));
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  // Under X11 the window manager adds the frame after the window is shown: fit again with it.
  const int frame = frameGeometry().height() - height();
  if (fitted_ && frame != knownFrame_) {
    knownFrame_ = frame;
    fitToScreen(height());
  }
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (fitted_) return;
  fitted_ = true;
  knownFrame_ = frameGeometry().height() - height();
  fitToScreen(designHeight);
  if (QWindow* handle = windowHandle())
    connect(handle, &QWindow::screenChanged, this, [this] { fitToScreen(std::max(height(), designHeight)); });
}

std::atomic<bool>& MainWindow::engineRunning() { return session_->switches().runningFlag(); }

capture::CaptureSwitches& MainWindow::captureSwitches() { return session_->switches(); }

download::LiveRecorder& MainWindow::liveRecorder() { return session_->recorder(); }

util::MemoryTaskList& MainWindow::goodsList() { return session_->taskList(util::ListKind::Goods); }

util::MemoryTaskList& MainWindow::replayList() { return session_->taskList(util::ListKind::Replay); }

util::MemoryTaskList& MainWindow::liveList() { return session_->taskList(util::ListKind::Live); }

bool MainWindow::initialize() {
  setWindowTitle(QString::fromStdString(startup::caption(designCaption, FETCHORA_VERSION)));

  if (const auto problem = core::Session::checkRunDir(runDirText_, util::allTools, true)) {
    dialogs_.warning(this, QString::fromStdString(problem->title), QString::fromStdString(problem->text));
    return false;
  }
  settings_.load();
  settingsPage_->showSettings();
  setStatusText("使用Fetchora软件下载视频，请务必尊重视频作者版权，严禁非法使用！");
  session_->recover(download::ReturnedRows::Listed);
  return true;
}

QString MainWindow::certificateHelpAddress() const {
  return QUrl::fromLocalFile(runDir_ + QStringLiteral("/Bin/certificate-help.html")).toString();
}

void MainWindow::setStatusText(const std::string& text) {
  util::log::statusText(text);
  bool post = false;
  {
    std::lock_guard lock(statusMutex_);
    pendingStatus_ = text;
    if (QThread::currentThread() != thread() && !statusPosted_) post = statusPosted_ = true;
  }
  if (QThread::currentThread() == thread())
    showStatusText();
  else if (post)
    QMetaObject::invokeMethod(this, &MainWindow::showStatusText, Qt::QueuedConnection);
}

void MainWindow::showStatusText() {
  QString text;
  {
    std::lock_guard lock(statusMutex_);
    statusPosted_ = false;
    text = QString::fromStdString(pendingStatus_);
  }
  statusLabel_->showText(text);
}

QString MainWindow::statusText() const { return statusLabel_->text(); }

void MainWindow::playNotice() { notice_->play(); }

util::TaskList& MainWindow::taskList(util::ListKind kind) { return session_->taskList(kind); }

namespace {

// Runs work on the window's thread: message boxes belong to that thread. From another thread it
// waits until the work has run, or until the window closes (then the work does not run at all).
template <typename Work>
void onWindowThread(QObject* window, std::mutex& mutex, std::condition_variable& answered,
                    const std::atomic<bool>& closing, Work work) {
  if (QThread::currentThread() == window->thread()) {
    work();
    return;
  }
  struct Asked {
    bool done = false;
  };
  auto asked = std::make_shared<Asked>();
  QMetaObject::invokeMethod(window, [asked, &mutex, &answered, &closing, work] {
    if (!closing.load()) work();
    {
      std::lock_guard lock(mutex);
      asked->done = true;
    }
    answered.notify_all();
  }, Qt::QueuedConnection);
  std::unique_lock lock(mutex);
  answered.wait(lock, [&] { return asked->done || closing.load(); });
}

}  // namespace

void MainWindow::showMessage(MessageKind kind, const std::string& title, const std::string& text) {
  onWindowThread(this, answerMutex_, answered_, closing_, [this, kind, title, text] {
    const QString caption = QString::fromStdString(title);
    const QString body = QString::fromStdString(text);
    switch (kind) {
      case MessageKind::Information: dialogs_.message(this, caption, body); break;
      case MessageKind::Warning: dialogs_.warning(this, caption, body); break;
      case MessageKind::Error: dialogs_.error(this, caption, body); break;
    }
  });
}

bool MainWindow::askQuestion(const std::string& title, const std::string& text) {
  // Shared with the window's thread: the asker may have gone on when the answer comes.
  auto answer = std::make_shared<std::atomic<bool>>(false);
  onWindowThread(this, answerMutex_, answered_, closing_, [this, answer, title, text] {
    *answer = dialogs_.question(this, QString::fromStdString(title), QString::fromStdString(text));
  });
  return answer->load();
}

void MainWindow::setCaptureBox(util::CaptureBox box, bool ticked) {
  boxTicked_[static_cast<int>(box)] = ticked;
  QCheckBox* check = captureBoxes_[static_cast<int>(box)];
  QMetaObject::invokeMethod(this, [check, ticked] {
    // The program's own tick: the box's handlers are for the user's.
    const QSignalBlocker quiet(check);
    check->setChecked(ticked);
  }, QThread::currentThread() == thread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

bool MainWindow::captureBox(util::CaptureBox box) const { return boxTicked_[static_cast<int>(box)].load(); }

void MainWindow::taskEnded(util::ListKind list, const std::string& taskId, util::TaskState state) {
  util::log::taskEnded(*this, list, taskId, state);
  QMetaObject::invokeMethod(this, [this, list, id = QString::fromStdString(taskId), state] {
    // The list shows the end before anyone hears of it.
    TaskListModel* model = list == util::ListKind::Goods    ? goodsModel_.get()
                           : list == util::ListKind::Replay ? replayModel_.get()
                                                            : liveModel_.get();
    model->sync();
    emit taskFinished(list, id, state);
  }, QThread::currentThread() == thread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

void MainWindow::connectRowActions() {
  const TaskActions::Doers doers{[this](const QUrl& address) { return urlOpener_(address); },
                                 [this](const std::string& taskId) { session_->switches().productBatches().retry(taskId); },
                                 runDirText_};
  const std::pair<TaskListModel*, util::TaskList*> lists[] = {
      {goodsModel_.get(), &goodsList()}, {replayModel_.get(), &replayList()}, {liveModel_.get(), &liveList()}};
  for (const auto& [model, list] : lists) {
    auto* actions = new TaskActions(*list, doers, this);
    connect(model, &TaskListModel::rowActionRequested, actions, &TaskActions::perform);
    // The previews below the lists look into the run directory and open what they show.
    model->setRunDir(runDir_);
    connect(model, &TaskListModel::openFileRequested, this,
            [this](const QString& file) { urlOpener_(QUrl::fromLocalFile(file)); });
  }
}

void MainWindow::notifyTaskEnd(util::ListKind list, const QString& taskId, util::TaskState state) {
  if (!settings_.flag(Settings::Flag::Notify)) return;
  if (state != util::TaskState::Done && state != util::TaskState::Failed && state != util::TaskState::Unreadable) return;
  util::MemoryTaskList& store = session_->taskList(list);
  const std::string id = taskId.toStdString();
  // A saved replay's row is gone by now.
  std::optional<util::Task> task;
  store.read(id, [&task](const util::Task& t) { task = t; });
  if (!task) task = store.removedTask(id);
  if (!task) return;
  const QString saved = QString::fromStdString(util::userPath(runDirText_, util::savedPathOf(*task)));
  QString body = QString::fromUtf8(util::stateText(state));
  if (!saved.isEmpty()) body += QStringLiteral("：") + saved;
  notifier_->notify(QString::fromStdString(util::titleOf(*task)), body, saved);
}

void MainWindow::returnLinks(int source, const QStringList& links) {
  if (source >= 0 && source < 3) linkFields_[source]->putBack(links);
}

void MainWindow::openSaveFolder() {
  urlOpener_(QUrl::fromLocalFile(QString::fromStdString(settings_.saveDir())));
}

bool MainWindow::openWithDesktop(const QUrl& address) {
  // Qt hands the address to xdg-open and takes its start for success; xdg-open's own answer comes
  // at its end, and a bare machine has no program for web addresses.
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) return QDesktopServices::openUrl(address);
  auto* run = new QProcess;
  run->setProgram(opener);
  run->setArguments({address.toString(QUrl::FullyEncoded)});
  run->setStandardOutputFile(QProcess::nullDevice());
  run->setStandardErrorFile(QProcess::nullDevice());
  const bool link = !address.isLocalFile() || !QFileInfo(address.toLocalFile()).isDir();
  connect(run, &QProcess::finished, this, [this, address, link](int code, QProcess::ExitStatus status) {
    if (link && (status != QProcess::NormalExit || code != 0)) showUnopenedLink(address);
  });
  connect(run, &QProcess::errorOccurred, this, [this, address, link](QProcess::ProcessError error) {
    if (link && error == QProcess::FailedToStart) showUnopenedLink(address);
  });
  // The opener may run as long as the program it started; it goes by itself when it ends.
  connect(run, &QProcess::finished, run, &QObject::deleteLater);
  connect(run, &QProcess::errorOccurred, run, [run](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) run->deleteLater();
  });
  run->start();
  return true;
}

void MainWindow::openLink(const QUrl& address) {
  if (!urlOpener_(address)) showUnopenedLink(address);
}

void MainWindow::showUnopenedLink(const QUrl& address) {
  // The user can still reach the certificate with the files the page would have led to.
  dialogs_.warning(this, QStringLiteral("提示"),
                   QStringLiteral("无法打开网址：%1\n本机没有可以打开它的程序，请在浏览器中手动打开。\n\n"
                                  "根证书文件：%2\n安装说明：%3")
                       .arg(address.toString(), runDir_ + QStringLiteral("/Bin/fetchora-root.crt"),
                            runDir_ + QStringLiteral("/Bin/certificate-help.html")));
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!dialogs_.question(this, QString(), QStringLiteral("确定要关闭软件吗？"))) {
    event->ignore();
    return;
  }
  // The session's work stops waiting for its tools and for answers, so the program can end; the
  // tools are left to run.
  releaseWaits();
  if (engineRunning().load()) engineStopper_();
  event->accept();
}

}  // namespace shell
