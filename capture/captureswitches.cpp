#include "capture/captureswitches.h"

#include <utility>

#include "download/liverecorder.h"
#include "util/frontend.h"

namespace capture {

namespace {

constexpr const char* preparingText = "准备中，请稍侯。。。";
constexpr const char* startedText = "抓取初始化成功...准备抓取中...";
constexpr const char* failedText = "抓取初始化失败，请重试，或将本机安全软件暂时关闭一下...";

}  // namespace

CaptureSwitches::CaptureSwitches(util::Frontend& frontend, download::LiveRecorder& recorder)
    : CaptureSwitches(frontend, recorder, Options{}) {}

CaptureSwitches::CaptureSwitches(util::Frontend& frontend, download::LiveRecorder& recorder, Options options)
    : frontend_(frontend),
      options_(std::move(options)),
      analysis_(frontend, recorder, [this] { stopEngine(); }) {}

CaptureSwitches::~CaptureSwitches() {
  std::unique_ptr<Engine> engine;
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
    boxTicked(productMode);
  else
    stopEngine();
}

void CaptureSwitches::liveBoxToggled(bool ticked) {
  if (ticked) {
    boxTicked(liveMode);
    return;
  }
  // With both boxes unticked nothing may go on capturing (nor hold the desktop's proxy); a ticked
  // product box keeps the engine, which looks for product pages again.
  if (!frontend_.captureBox(util::CaptureBox::Goods)) {
    stopEngine();
    return;
  }
  std::lock_guard lock(mutex_);
  capture_.mode = productMode;
}

void CaptureSwitches::boxTicked(int mode) {
  frontend_.setStatusText(preparingText);
  util::RulesLoad load = util::loadRules(frontend_.runDir());
  if (!load.rules) {
    frontend_.setStatusText(load.problem);
    return;
  }
  auto rules = std::make_shared<const util::Rules>(std::move(*load.rules));
  {
    std::lock_guard lock(mutex_);
    capture_.mode = mode;
    capture_.rules = rules;
  }
  std::lock_guard order(switchMutex_);
  // A running engine now looks for the new kind of page.
  if (running_.load()) return;
  // Set first: a page that arrives at once may clear it again, and must have the last word.
  running_ = true;
  std::string note;
  if (!startEngine(*rules, note)) {
    running_ = false;
    frontend_.setStatusText(failedText);
    return;
  }
  frontend_.setStatusText(startedText);
  // The engine's note says the desktop has no proxy setting it knows: the user sets it by hand.
  if (!note.empty())
    frontend_.setStatusText(std::string(startedText) + " 未找到桌面的代理设置，请手动把代理设为 127.0.0.1:" +
                            std::to_string(port()));
}

bool CaptureSwitches::startEngine(const util::Rules& rules, std::string& note) {
  std::lock_guard lock(engineMutex_);
  const std::filesystem::path binDir = std::filesystem::path(frontend_.runDir()) / "Bin";
  if (!engine_)
    engine_ = options_.test ? std::make_unique<Engine>(binDir, *options_.test) : std::make_unique<Engine>(binDir);
  engine_->setDecryption(true);
  engine_->setSystemProxy(options_.systemProxy);

  StartOptions start;
  start.upstreamProxy = rules.upstreamProxy;
  // Both filters run on the engine's network threads and read the rules in force at that moment.
  start.decryptHost = [this](std::string_view host) {
    const Capture now = current();
    return now.rules && util::hostMatches(now.rules->decryptHosts, host);
  };
  start.wantBody = [this](std::string_view url) {
    const Capture now = current();
    if (!now.rules) return false;
    return hasPageMarker(url, now.mode == liveMode ? now.rules->live : now.rules->product);
  };
  auto handler = [this](const Exchange& exchange) {
    const Capture now = current();
    if (now.rules) analysis_.handle(exchange, now.mode, *now.rules);
  };
  if (!engine_->start(options_.port, std::move(handler), std::move(start))) return false;
  note = engine_->systemProxyNote();
  return true;
}

void CaptureSwitches::stopEngine() {
  Engine* engine = nullptr;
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

int CaptureSwitches::captureMode() const { return current().mode; }

std::uint16_t CaptureSwitches::port() const {
  std::lock_guard lock(engineMutex_);
  return engine_ && engine_->running() ? engine_->port() : 0;
}

}  // namespace capture
