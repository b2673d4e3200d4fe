#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QMainWindow>
#include <QString>
#include <QUrl>

#include "util/settings.h"
#include "util/frontend.h"
#include "util/memorytasklist.h"

class QCloseEvent;
class QMoveEvent;
class QShowEvent;
class QCheckBox;
class QLabel;
class QTabWidget;

namespace capture {
class CaptureSwitches;
}
namespace core {
class Session;
}
namespace download {
class LiveRecorder;
}

namespace shell {

class ClipPage;
class DesktopNotifier;
class Dialogs;
class GoodsPage;
class LinkField;
class LivePage;
class NoticeSound;
class ReplayPage;
class SettingsPage;
class StatusLabel;
class TaskListModel;

// The one main window: five pages, the status bar, the task lists and the settings. The program
// lives as long as it does. It is the core's frontend: it makes the core's session once, shows what
// the session reports and hands it the user's requests; the work that waits runs on the session's
// threads, so the window's own thread never waits for a tool.
class MainWindow : public QMainWindow, public util::Frontend {
  Q_OBJECT

public:
  static constexpr const char* designCaption = "Fetchora";
  static constexpr const char* designStatusText = "严禁非法使用";
  // The design size, in the units of a 96 DPI screen; a screen lower than that gets a lower window.
  static constexpr int designWidth = 812;
  static constexpr int designHeight = 545;

  MainWindow(QString runDir, Dialogs& dialogs, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The creation steps: caption, location check, tool checks, Download folder, settings, status
  // text. False after a warning: the window must then go and the program end.
  bool initialize();

  const QString& runFolder() const { return runDir_; }

  // util::Frontend; every call is safe from any thread. A message or question asked from another
  // thread waits for its answer on the window's thread, or until the window closes.
  const std::string& runDir() const override { return runDirText_; }
  util::Settings& settings() override { return settings_; }
  util::TaskList& taskList(util::ListKind kind) override;
  void setStatusText(const std::string& text) override;
  void playNotice() override;
  void showMessage(MessageKind kind, const std::string& title, const std::string& text) override;
  bool askQuestion(const std::string& title, const std::string& text) override;
  void setCaptureBox(util::CaptureBox box, bool ticked) override;
  bool captureBox(util::CaptureBox box) const override;
  // Told on as taskFinished on the window's thread, whichever thread ran the task.
  void taskEnded(util::ListKind list, const std::string& taskId, util::TaskState state) override;
  bool closing() const override { return closing_.load(); }

  QString statusText() const;
  Dialogs& dialogs() { return dialogs_; }
  core::Session& session() { return *session_; }
  download::LiveRecorder& liveRecorder();

  // The session's task lists.
  util::MemoryTaskList& goodsList();
  util::MemoryTaskList& replayList();
  util::MemoryTaskList& liveList();

  // Set while the capture engine runs; the capture switches own it.
  std::atomic<bool>& engineRunning();
  capture::CaptureSwitches& captureSwitches();

  // The shell's "open" for folders and web addresses (false when nothing could open it), and the
  // engine's stop; tests replace both.
  void setUrlOpener(std::function<bool(const QUrl&)> opener) { urlOpener_ = std::move(opener); }
  void setEngineStopper(std::function<void()> stopper) { engineStopper_ = std::move(stopper); }

  // The caption of 标签17: the certificate help page in the run directory.
  QString certificateHelpAddress() const;

  // The links that the browser window did not capture go back to the field of page source (0, 1
  // or 2) they came from.
  void returnLinks(int source, const QStringList& links);

signals:
  // btnOpenWeb: the replay capture window answers it.
  void openWebRequested();
  // 打开链接 on page source (0, 1 or 2): web addresses for the browser window to open.
  void openLinksRequested(const QStringList& links, int source);
  // A task of the list has ended in state (the core's taskEnded), on the window's thread: its row
  // already shows that state in the window's lists.
  void taskFinished(util::ListKind list, const QString& taskId, util::TaskState state);

protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

private:
  // The constructor's steps: the five pages in their tabs, what the pages ask for, the status bar
  // and the shortcut that closes.
  void addPages(GoodsPage* goods, ReplayPage* replay, LivePage* live);
  void connectCaptureBoxes(GoodsPage* goods, LivePage* live);
  void connectLinkFields();
  void connectPageRequests(GoodsPage* goods, ReplayPage* replay, LivePage* live);
  void addStatusBar();
  void addQuitShortcut();
  // Marks the window closing and lets every thread that waits for a message box or a question go
  // on without an answer; the window's thread may then wait for those threads.
  void releaseWaits();
  // Makes the window wantedHeight tall, or as tall as its screen's free area allows with the frame,
  // and moves it up into that area where it would reach below.
  void fitToScreen(int wantedHeight);
  void openSaveFolder();
  // The rows' actions of the three lists (RowActions) are done here.
  void connectRowActions();
  // A desktop notification naming the task and its end, unless the setting is off.
  void notifyTaskEnd(util::ListKind list, const QString& taskId, util::TaskState state);
  // The shell's "open" through xdg-open, whose failure to open a link (anything but a folder) is
  // shown when it ends.
  bool openWithDesktop(const QUrl& address);
  // The certificate links: an address that no program opens is shown with the files it leads to.
  void openLink(const QUrl& address);
  void showUnopenedLink(const QUrl& address);
  void showStatusText();

  // Members rather than children, so that they go before the session's lists they listen to.
  std::unique_ptr<TaskListModel> goodsModel_;
  std::unique_ptr<TaskListModel> replayModel_;
  std::unique_ptr<TaskListModel> liveModel_;

  QString runDir_;
  std::string runDirText_;
  Dialogs& dialogs_;
  util::Settings settings_;
  std::function<bool(const QUrl&)> urlOpener_;
  std::function<void()> engineStopper_;
  // Made first and ended first of what the window holds: its threads report to the window.
  std::unique_ptr<core::Session> session_;

  QTabWidget* tabs_ = nullptr;
  // chkGoodsFiddler and chkLiveFiddler, in the order of util::CaptureBox.
  QCheckBox* captureBoxes_[2] = {nullptr, nullptr};
  // The link fields of pages 0, 1 and 2.
  LinkField* linkFields_[3] = {nullptr, nullptr, nullptr};
  ClipPage* clipPage_ = nullptr;
  QWidget* clipTab_ = nullptr;  // the tab that holds the clip page
  StatusLabel* statusLabel_ = nullptr;
  SettingsPage* settingsPage_ = nullptr;
  NoticeSound* notice_ = nullptr;
  DesktopNotifier* notifier_ = nullptr;
  bool fitted_ = false;
  int knownFrame_ = 0;  // the frame's height at the last fit

  mutable std::mutex statusMutex_;
  std::string pendingStatus_;
  bool statusPosted_ = false;
  // The two capture boxes' ticks as last set by the user or the program; readable from any thread.
  std::atomic<bool> boxTicked_[2] = {false, false};
  // Set once the user has confirmed closing (under answerMutex_, which answered_ waits with).
  std::atomic<bool> closing_{false};
  std::mutex answerMutex_;
  std::condition_variable answered_;
};

}  // namespace shell
