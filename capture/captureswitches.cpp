#include "capture/captureswitches.h"

#include <utility>

#include "download/liverecorder.h"
#include "util/frontend.h"

namespace capture {

namespace {

constexpr const char* preparingText = "准备中，请稍侯。。。";
constexpr const char* startedText = "抓取初始化成功...准备抓取中...";
constexpr const char* failedText = "抓取初始化失败，请重试，或将本机安全软件暂时关闭一下...";
constexpr const char* offText = "已停止抓取";

}  // namespace

std::unique_ptr<engine::Engine> makeEngine(const std::string& runDir, const std::optional<engine::TestConfig>& test) {
  const std::filesystem::path binDir = std::filesystem::path(runDir) / "Bin";
  return test ? std::make_unique<engine::Engine>(binDir, *test) : std::make_unique<engine::Engine>(binDir);
}

bool startFromRules(engine::Engine& engine, std::uint16_t port, bool systemProxy, const RulesNow& rulesNow,
                    std::function<bool(std::string_view)> wantBody, engine::Handler handler) {
  const std::shared_ptr<const util::Rules> rules = rulesNow();
  engine.setDecryption(true);
  engine.setSystemProxy(systemProxy);
  engine::StartOptions start;
  if (rules) start.upstreamProxy = rules->upstreamProxy;
  // Only the platform's own hosts are opened; every other site keeps its own certificate.
  start.decryptHost = [rulesNow](std::string_view host) {
    const std::shared_ptr<const util::Rules> now = rulesNow();
    return now && util::hostMatches(now->decryptHosts, host);
  };
  start.wantBody = std::move(wantBody);
  // The page being looked for is decoded ahead of whatever else loads meanwhile.
  start.urgentBody = start.wantBody;
  return engine.start(port, std::move(handler), std::move(start));
}

CaptureSwitches::CaptureSwitches(util::Frontend& frontend, download::LiveRecorder& recorder)
    : CaptureSwitches(frontend, recorder, Options{}) {}

CaptureSwitches::CaptureSwitches(util::Frontend& frontend, download::LiveRecorder& recorder, Options options)
    : frontend_(frontend),
      options_(std::move(options)),
      analysis_(frontend, recorder, [this] { stopEngine(); }) {}

CaptureSwitches::~CaptureSwitches() {
  std::unique_ptr<engine::Engine> engine;
  {
    std::lock_guard lock(engineMutex_);
    engine = std::move(engine_);
  }
  running_ = false;
  // The engine's destructor waits for its handler threads, which still use this object.
  engine.reset();
}

void CaptureSwitches::setOptions(Options options) {
  std::lock_guard lock(engineMutex_);
  options_ = std::move(options);
}

void CaptureSwitches::goodsBoxToggled(bool ticked) {
  if (ticked)
    boxTicked(PageKind::Product);
  else
    switchOff();
}

void CaptureSwitches::liveBoxToggled(bool ticked) {
  if (ticked) {
    boxTicked(PageKind::Live);
    return;
  }
  // With both boxes unticked nothing may go on capturing (nor hold the desktop's proxy); a ticked
  // product box keeps the engine, which looks for product pages again.
  if (!frontend_.captureBox(util::CaptureBox::Goods)) {
    switchOff();
    return;
  }
  std::lock_guard lock(mutex_);
  capture_.wanted = PageKind::Product;
}

void CaptureSwitches::boxTicked(PageKind wanted) {
  frontend_.setStatusText(preparingText);
  util::RulesLoad load = util::loadRules(frontend_.runDir());
  if (!load.rules) {
    frontend_.setStatusText(load.problem);
    return;
  }
  auto rules = std::make_shared<const util::Rules>(std::move(*load.rules));
  {
    std::lock_guard lock(mutex_);
    capture_.wanted = wanted;
    capture_.rules = rules;
  }
  std::lock_guard order(switchMutex_);
  // A running engine now looks for the new kind of page.
  if (running_.load()) return;
  // Set first: a page that arrives at once may clear it again, and must have the last word.
  running_ = true;
  std::string note;
  if (!startEngine(note)) {
    running_ = false;
    frontend_.setStatusText(failedText);
    return;
  }
  frontend_.setStatusText(startedText);
  // The engine's note says the desktop has no proxy setting it knows: the user sets it by hand.
  if (!note.empty()) {
    manualProxyPort_ = port();
    frontend_.setStatusText(std::string(startedText) + " 未找到桌面的代理设置，请手动把代理设为 127.0.0.1:" +
                            std::to_string(manualProxyPort_.load()));
  }
}

void CaptureSwitches::switchOff() {
  stopEngine();
  // Whatever the status bar said about capturing no longer holds; a proxy the user set by hand now
  // leads nowhere, so they are told to take it away again.
  const std::uint16_t manual = manualProxyPort_.exchange(0);
  frontend_.setStatusText(manual ? std::string(offText) + "，请取消手动设置的代理 127.0.0.1:" + std::to_string(manual)
                                 : std::string(offText));
}

bool CaptureSwitches::startEngine(std::string& note) {
  std::lock_guard lock(engineMutex_);
  if (!engine_) engine_ = makeEngine(frontend_.runDir(), options_.test);
  // The filters run on the engine's network threads and read the rules in force at that moment.
  auto wantBody = [this](std::string_view url) {
    const Capture now = current();
    if (!now.rules || !now.wanted) return false;
    return hasPageMarker(url, *now.wanted == PageKind::Live ? now.rules->live : now.rules->product);
  };
  auto handler = [this](const engine::Exchange& exchange) {
    const Capture now = current();
    if (now.rules && now.wanted) analysis_.handle(exchange, *now.wanted, *now.rules);
  };
  if (!startFromRules(*engine_, options_.port, options_.systemProxy, [this] { return current().rules; },
                      std::move(wantBody), std::move(handler)))
    return false;
  note = engine_->systemProxyNote();
  return true;
}

void CaptureSwitches::stopEngine() {
  engine::Engine* engine = nullptr;
  {
    std::lock_guard lock(engineMutex_);
    engine = engine_.get();
  }
  // Outside the engine's lock: the handler calls this too, and only the destructor ever drops the
  // engine (after waiting for the handler).
  std::lock_guard order(switchMutex_);
  if (engine) engine->stop();
  running_ = false;
}

CaptureSwitches::Capture CaptureSwitches::current() const {
  std::lock_guard lock(mutex_);
  return capture_;
}

std::optional<PageKind> CaptureSwitches::captureMode() const { return current().wanted; }

std::uint16_t CaptureSwitches::port() const {
  std::lock_guard lock(engineMutex_);
  return engine_ && engine_->running() ? engine_->port() : 0;
}

}  // namespace capture
