#include "browser/replaycapture.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include <sys/stat.h>

#include <QMetaObject>
#include <QNetworkProxy>
#include <QScreen>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWidget>

#include "browser/replaywindow.h"
#include "capture/captureswitches.h"
#include "capture/replayfind.h"
#include "download/liverecorder.h"
#include "util/fileutil.h"
#include "util/frontend.h"
#include "util/rules.h"
#include "util/safename.h"

namespace browser {

namespace {

constexpr const char* preparingText = "准备中，请稍侯。。。";
constexpr const char* engineFailedText = "回放抓取无法启动：本机代理端口打不开";
// Bodies kept for the link that loads them and for 抓取本页: the last pages of each kind.
constexpr std::size_t keptPages = 16;

QUrl pageAddress(const std::string& address) {
  return QUrl(QString::fromStdString(address)).adjusted(QUrl::RemoveFragment);
}

// What a judged page tells the user; empty for a page that became a task (its own texts follow).
std::string problemOf(capture::PageAnalysis::Opened opened, const std::string& page) {
  using Opened = capture::PageAnalysis::Opened;
  if (opened == Opened::Task) return {};
  if (opened == Opened::Duplicate) return "已在任务列表中：" + page;
  return capture::noPageDataText(page);
}

// Every link of the page, absolute, in page order: run in the program's own application world, so
// the page's scripts can neither see it nor change what it reads.
constexpr const char* pageLinksScript = R"((function () {
  var seen = {}, out = [];
  var anchors = document.querySelectorAll('a[href]');
  for (var i = 0; i < anchors.length && out.length < 5000; ++i) {
    var href = String(anchors[i].href);
    if (!seen[href]) { seen[href] = true; out.push(href); }
  }
  return out;
})())";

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

// What the engine's threads share with the window's: the markers and whom to hand bodies to.
struct ReplayCapture::Mailbox {
  std::mutex mutex;
  ReplayCapture* owner = nullptr;
  std::string marker;  // of replay pages
  std::shared_ptr<const util::Rules> rules;  // for the markers of product and live pages

  bool wants(std::string_view address) {
    std::lock_guard lock(mutex);
    return capture::addressHasMarker(address, marker) ||
           (rules && (capture::hasPageMarker(address, rules->product) || capture::hasPageMarker(address, rules->live)));
  }
};

ReplayCapture::ReplayCapture(util::Frontend& frontend, QWidget& beside, std::optional<engine::TestConfig> test,
                             download::LiveRecorder* recorder)
    : frontend_(frontend), main_(beside), mailbox_(std::make_shared<Mailbox>()) {
  mailbox_->owner = this;
  engine_ = capture::makeEngine(frontend.runDir(), test);
  if (!recorder) {
    ownRecorder_ = std::make_unique<download::LiveRecorder>(frontend);
    recorder = ownRecorder_.get();
  }
  // Pages of this browser switch nothing off: there is no box and no system-wide engine to stop.
  analysis_ = std::make_unique<capture::PageAnalysis>(frontend, *recorder, [] {});
  deadline_.setSingleShot(true);
  connect(&deadline_, &QTimer::timeout, this, [this] {
    if (current_) finishLink(capture::noPageDataText(current_->link.address));
  });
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
  rules_ = std::make_shared<const util::Rules>(rules);
  {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->marker = rules.replay.pageMarker;
    mailbox_->rules = rules_;
  }
  if (window_) return;

  // Without its engine the browser would reach the site directly and capture nothing.
  if (!startEngine(rules)) return;
  setUpProfile(rules.replay.userAgent);
  auto* window = new ReplayWindow(
      profile_, [this] { return loadRules(frontend_, false).replay.homePage; }, engine_->rootCertificatePem());
  window_ = window;
  connect(window, &ReplayWindow::closing, this, &ReplayCapture::windowClosing);
  connect(window->web()->page(), &QWebEnginePage::loadingChanged, this, &ReplayCapture::linkLoading);
  connect(window, &ReplayWindow::capturePageRequested, this, &ReplayCapture::capturePage);
  connect(window, &ReplayWindow::captureProductsRequested, this, &ReplayCapture::captureProducts);
  connect(window, &ReplayWindow::addressEntered, this, &ReplayCapture::addressEntered);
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
  stopLinks();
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
  const unsigned long long arrival = ++arrivals_;
  if (capture::addressHasMarker(address, marker)) {
    using Opened = capture::PageAnalysis::Opened;
    const int row = capture::addReplayTask(frontend_, marker, address, body);
    const Opened opened = row >= 0                                                  ? Opened::Task
                          : capture::readReplayPage(body).streamAddress.empty() ? Opened::NoData
                                                                                 : Opened::Duplicate;
    replays_.push_back({arrival, address, opened});
    if (replays_.size() > keptPages) replays_.pop_front();
  } else if (rules_ && (capture::hasPageMarker(address, rules_->product) || capture::hasPageMarker(address, rules_->live))) {
    std::erase_if(kept_, [&](const KeptPage& page) { return page.address == address; });
    kept_.push_back({arrival, address, body});
    if (kept_.size() > keptPages) kept_.pop_front();
  }
  tryFinishLink();
}

void ReplayCapture::openLinks(const std::vector<std::string>& given, int source) {
  // Only plain web addresses are ever loaded, whoever gave them (a field, a command line, a page).
  std::vector<std::string> links;
  std::copy_if(given.begin(), given.end(), std::back_inserter(links),
               [](const std::string& link) { return util::isSafeWebAddress(link); });
  if (links.empty()) return;
  queue_.add(links, source);
  if (!window_) openWindow();
  // Without the engine nothing could be captured: the links go back where they came from.
  if (!window_) {
    stopLinks();
    return;
  }
  if (!current_) openNextLink();
}

void ReplayCapture::openNextLink() {
  capture::LinkQueue::Link link;
  if (!window_ || !queue_.next(link)) {
    // The run's problems, each shown as it came, stay readable once the queue has run out.
    std::string problems;
    for (const std::string& problem : problems_) problems += (problems.empty() ? "" : "；") + problem;
    if (!problems.empty()) frontend_.setStatusText(problems);
    problems_.clear();
    emit linksDone();
    return;
  }
  current_ = CurrentLink{std::move(link), arrivals_ + 1, false, false};
  frontend_.setStatusText(queue_.progressText());
  deadline_.start(std::chrono::seconds(rules_ ? rules_->browser.captureSeconds : util::BrowserRules{}.captureSeconds));
  window_->web()->load(QUrl(QString::fromStdString(current_->link.address)));
}

void ReplayCapture::linkLoading(const QWebEngineLoadingInfo& info) {
  if (!current_) return;
  switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
      // Events of a load that the link's own cut short (the home page) are not the link's.
      if (info.url() == QUrl(QString::fromStdString(current_->link.address))) current_->started = true;
      return;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
      return;
    case QWebEngineLoadingInfo::LoadFailedStatus:
      if (!current_->started) return;
      // An HTTP status says it all; Chromium's text for it is a template of its error page.
      finishLink("打不开链接：" + current_->link.address + "（" +
                 (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain
                      ? "HTTP " + std::to_string(info.errorCode())
                      : info.errorString().toStdString() + "，" + std::to_string(info.errorCode())) +
                 "）");
      return;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
      if (!current_->started || info.isErrorPage()) return;
      current_->loaded = true;
      tryFinishLink();
      return;
  }
}

void ReplayCapture::tryFinishLink() {
  if (!current_ || !current_->loaded || !window_) return;
  // The address that finally loaded, after the browser followed any redirects.
  const QUrl shown = window_->web()->url().adjusted(QUrl::RemoveFragment);
  const std::string& link = current_->link.address;
  using Opened = capture::PageAnalysis::Opened;
  const auto finishAs = [&](Opened opened) { finishLink(problemOf(opened, link)); };
  for (auto it = replays_.rbegin(); it != replays_.rend(); ++it) {
    if (it->arrival < current_->firstArrival || pageAddress(it->address) != shown) continue;
    finishAs(it->opened);
    return;
  }
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (it->arrival < current_->firstArrival || pageAddress(it->address) != shown) continue;
    finishAs(analysis_->handleOpened(it->address, it->body, *rules_));
    return;
  }
  const std::string address = shown.toString(QUrl::FullyEncoded).toStdString();
  std::string replayMarker;
  {
    std::lock_guard lock(mailbox_->mutex);
    replayMarker = mailbox_->marker;
  }
  // A page whose address holds no marker can give no page data: no need to wait for it.
  if (!capture::addressHasMarker(address, replayMarker) && !capture::hasPageMarker(address, rules_->product) &&
      !capture::hasPageMarker(address, rules_->live))
    finishLink(capture::noPageDataText(link));
}

void ReplayCapture::finishLink(const std::string& problem) {
  deadline_.stop();
  current_.reset();
  if (!problem.empty()) {
    frontend_.setStatusText(problem);
    problems_.push_back(problem);
  }
  openNextLink();
}

void ReplayCapture::capturePage() {
  if (!window_ || !rules_) return;
  const QUrl shown = window_->web()->url().adjusted(QUrl::RemoveFragment);
  const std::string address = shown.toString(QUrl::FullyEncoded).toStdString();
  for (auto it = replays_.rbegin(); it != replays_.rend(); ++it) {
    if (pageAddress(it->address) != shown) continue;
    // A replay page became its row as it loaded.
    const auto opened = it->opened == capture::PageAnalysis::Opened::NoData ? it->opened
                                                                           : capture::PageAnalysis::Opened::Duplicate;
    frontend_.setStatusText(problemOf(opened, address));
    return;
  }
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (pageAddress(it->address) != shown) continue;
    const std::string problem = problemOf(analysis_->handleOpened(it->address, it->body, *rules_), address);
    if (!problem.empty()) frontend_.setStatusText(problem);
    return;
  }
  std::string replayMarker;
  {
    std::lock_guard lock(mailbox_->mutex);
    replayMarker = mailbox_->marker;
  }
  if (!capture::addressHasMarker(address, replayMarker) && !capture::hasPageMarker(address, rules_->product) &&
      !capture::hasPageMarker(address, rules_->live)) {
    frontend_.setStatusText(capture::noPageDataText(address));
    return;
  }
  if (current_) {
    frontend_.setStatusText("正在打开链接，请稍后再抓取本页");
    return;
  }
  // No body came for this address (the page's script changed it): loaded again, past the browser's
  // cache, its body comes through the engine and is captured as a link's.
  current_ = CurrentLink{{address, -1}, arrivals_ + 1, false, false};
  frontend_.setStatusText("正在重新载入本页：" + address);
  deadline_.start(std::chrono::seconds(rules_->browser.captureSeconds));
  window_->web()->page()->triggerAction(QWebEnginePage::ReloadAndBypassCache);
}

void ReplayCapture::captureProducts() {
  if (!window_ || !rules_) return;
  const QPointer<ReplayCapture> self(this);
  window_->web()->page()->runJavaScript(
      QString::fromUtf8(pageLinksScript), QWebEngineScript::ApplicationWorld, [self](const QVariant& result) {
        if (!self || !self->window_ || !self->rules_) return;
        std::vector<std::string> hrefs;
        for (const QVariant& href : result.toList()) hrefs.push_back(href.toString().toStdString());
        std::set<std::string> listed;
        util::TaskList& goods = self->frontend_.taskList(util::ListKind::Goods);
        for (int row = 0; row < goods.rowCount(); ++row) listed.insert(goods.cell(row, util::column::page));
        const std::vector<std::string> links = capture::productLinks(hrefs, self->rules_->product, listed);
        if (links.empty()) {
          self->frontend_.setStatusText("本页没有还未抓取的商品链接");
          return;
        }
        self->openLinks(links, 0);
      });
}

void ReplayCapture::addressEntered(const QString& address) {
  if (!window_) return;
  QString text = address.trimmed();
  // An address typed without its scheme, as into any browser.
  if (!text.isEmpty() && !text.contains(u':')) text.prepend(QStringLiteral("https://"));
  const capture::PastedLinks typed = capture::readPastedLinks(text.toStdString());
  if (typed.links.empty()) {
    if (!typed.refused.empty()) frontend_.setStatusText(capture::refusedLinksText(typed.refused));
    return;
  }
  window_->web()->load(QUrl(QString::fromStdString(typed.links.front())));
}

void ReplayCapture::stopLinks() {
  deadline_.stop();
  std::vector<capture::LinkQueue::Link> back;
  if (current_) back.push_back(std::move(current_->link));
  current_.reset();
  for (capture::LinkQueue::Link& link : queue_.takeWaiting()) back.push_back(std::move(link));
  problems_.clear();
  kept_.clear();
  replays_.clear();
  if (back.empty()) return;
  // Back to their fields in their order, each field's links together.
  std::vector<int> sources;
  for (const auto& link : back)
    if (std::find(sources.begin(), sources.end(), link.source) == sources.end()) sources.push_back(link.source);
  for (const int source : sources) {
    QStringList links;
    for (const auto& link : back)
      if (link.source == source) links << QString::fromStdString(link.address);
    emit linksReturned(source, links);
  }
  frontend_.setStatusText("已停止打开链接，没有抓取的 " + std::to_string(back.size()) + " 个链接已放回输入框");
}

}  // namespace browser
