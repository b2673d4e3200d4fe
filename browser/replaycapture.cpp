#include "browser/replaycapture.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <sys/stat.h>

#include <QMetaObject>
#include <QNetworkProxy>
#include <QScreen>
#include <QWebEngineProfile>
#include <QWidget>

#include "browser/replaywindow.h"
#include "capture/captureswitches.h"
#include "capture/replayfind.h"
#include "util/fileutil.h"
#include "util/frontend.h"
#include "util/rules.h"

namespace browser {

namespace {

constexpr const char* preparingText = "准备中，请稍侯。。。";
constexpr const char* engineFailedText = "回放抓取无法启动：本机代理端口打不开";

util::Rules loadRules(util::Frontend& frontend, bool report) {
  util::RulesLoad load = util::loadRules(frontend.runDir());
  if (load.rules) return std::move(*load.rules);
  // Without the file the window still opens; it then shows and captures nothing useful.
  if (report) frontend.setStatusText(load.problem);
  return {};
}

struct Placement {
  QPoint main;
  QPoint replay;
};

// The main window makes room by half the replay window's width, and the two stand side by side with
// their tops aligned, as far as the screen's free area allows: the main window moves no further
// than the area's left edge, and a replay window that would leave the area on the right overlaps
// the main window instead.
Placement placeBeside(const QRect& area, const QRect& main, const QSize& replay) {
  const int mainX = std::min(main.x(), std::max(area.left(), main.x() - replay.width() / 2));
  int replayX = std::min(mainX + main.width(), area.right() + 1 - replay.width());
  replayX = std::max(replayX, area.left());
  int replayY = std::min(main.y(), area.bottom() + 1 - replay.height());
  replayY = std::max(replayY, area.top());
  return {QPoint(mainX, main.y()), QPoint(replayX, replayY)};
}

}  // namespace

// What the engine's threads share with the window's: the marker and whom to hand bodies to.
struct ReplayCapture::Mailbox {
  std::mutex mutex;
  ReplayCapture* owner = nullptr;
  std::string marker;

  bool wants(std::string_view address) {
    std::lock_guard lock(mutex);
    return capture::addressHasMarker(address, marker);
  }
};

ReplayCapture::ReplayCapture(util::Frontend& frontend, QWidget& beside, std::optional<engine::TestConfig> test)
    : frontend_(frontend), main_(beside), mailbox_(std::make_shared<Mailbox>()) {
  mailbox_->owner = this;
  engine_ = capture::makeEngine(frontend.runDir(), test);
}

ReplayCapture::~ReplayCapture() {
  {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->owner = nullptr;
  }
  if (window_) window_->close();
  // At the program's end no event loop runs the windows' deferred deletes.
  for (const QPointer<ReplayWindow>& window : leaving_) delete window.data();
  engine_->stop();
  // The pages are gone, so the profile can write its cookies and go.
  delete profile_;
}

bool ReplayCapture::engineRunning() const { return engine_->running(); }

void ReplayCapture::openWindow() {
  frontend_.setStatusText(preparingText);
  const util::Rules rules = loadRules(frontend_, true);
  {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->marker = rules.replay.pageMarker;
  }
  if (window_) return;

  // Without its engine the browser would reach the site directly and capture nothing.
  if (!startEngine(rules)) return;
  setUpProfile(rules.replay.userAgent);
  auto* window = new ReplayWindow(
      profile_, [this] { return loadRules(frontend_, false).replay.homePage; }, engine_->rootCertificatePem());
  window_ = window;
  connect(window, &ReplayWindow::closing, this, &ReplayCapture::windowClosing);
  window->loadHome(rules.replay.homePage);
  window->show();

  const Placement placed = placeBeside(main_.screen()->availableGeometry(), main_.frameGeometry(),
                                       window->frameGeometry().size());
  shift_ = main_.x() - placed.main.x();
  main_.move(placed.main);
  window->move(placed.replay);
}

bool ReplayCapture::startEngine(const util::Rules& rules) {
  // The rules of this opening hold until the window closes.
  const capture::RulesNow rulesNow = [held = std::make_shared<const util::Rules>(rules)] { return held; };
  auto wantBody = [mailbox = mailbox_](std::string_view address) { return mailbox->wants(address); };
  engine::Handler handler = [mailbox = mailbox_](const engine::Exchange& exchange) {
    if (exchange.kind != engine::Exchange::Kind::Response || !mailbox->wants(exchange.url)) return;
    std::lock_guard lock(mailbox->mutex);
    if (!mailbox->owner) return;
    ReplayCapture* owner = mailbox->owner;
    QMetaObject::invokeMethod(
        owner, [owner, address = exchange.url, body = exchange.body] { owner->requestEnded(address, body); },
        Qt::QueuedConnection);
  };

  // The browser keeps the proxy it was given, so a reopened window gets the engine on the same port
  // where it is still free.
  bool started = port_ != 0 && capture::startFromRules(*engine_, port_, false, rulesNow, wantBody, handler);
  // A new port is of use only before the browser's first profile, which keeps the proxy it found.
  if (!started && !profile_) started = capture::startFromRules(*engine_, 0, false, rulesNow, wantBody, handler);
  if (!started) {
    frontend_.setStatusText(engineFailedText);
    return false;
  }
  if (engine_->port() != port_) {
    port_ = engine_->port();
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port_));
  }
  return true;
}

void ReplayCapture::setUpProfile(const std::string& userAgent) {
  const std::string cookies = frontend_.runDir() + "/Bin/Cookies";
  const std::string temp = frontend_.runDir() + "/Bin/Temp";
  // The sign-in lives in the cookie folder: the owner's alone. A folder that cannot be made is the
  // browser's affair, as the window works without it.
  if (!util::isDirectory(cookies)) util::ensureDirectory(cookies);
  ::chmod(cookies.c_str(), 0700);
  if (!util::isDirectory(temp)) util::ensureDirectory(temp);
  // Its cache holds signed-in pages.
  ::chmod(temp.c_str(), 0700);
  if (!profile_) {
    profile_ = new QWebEngineProfile(QStringLiteral("replay"), this);
    profile_->setPersistentStoragePath(QString::fromStdString(cookies));
    profile_->setCachePath(QString::fromStdString(temp));
    profile_->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
  }
  profile_->setHttpUserAgent(QString::fromStdString(userAgent));
}

void ReplayCapture::windowClosing() {
  if (!window_) return;
  main_.move(main_.x() + shift_, main_.y());
  engine_->stop();
  // From here btnOpenWeb opens a new window, while this one waits for its deferred delete.
  std::erase_if(leaving_, [](const QPointer<ReplayWindow>& gone) { return gone.isNull(); });
  leaving_.push_back(window_);
  window_ = nullptr;
}

void ReplayCapture::requestEnded(const std::string& address, const std::string& body) {
  std::string marker;
  {
    std::lock_guard lock(mailbox_->mutex);
    marker = mailbox_->marker;
  }
  capture::addReplayTask(frontend_, marker, address, body);
}

}  // namespace browser
