#include "engine/engine.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/certstore.h"
#include "engine/enginecontext.h"
#include "engine/handlerqueue.h"
#include "engine/listener.h"
#include "engine/systemproxy.h"

namespace engine {

// An I/O context that can be shut down ahead of its destruction: a connection may have work
// pending in one context on behalf of another (an origin's body read on a helper thread), so
// all of them drop their pending work before any of them goes.
struct EngineIoContext : boost::asio::io_context {
  using boost::asio::io_context::io_context;
  using boost::asio::execution_context::shutdown;
};

namespace {

constexpr const char* systemProxySaveName = "system-proxy.saved";
constexpr const char* filesWarning = "无法写出指定文件，请检查相关权限：\r\n";

// Every connection through the engine takes two descriptors; the desktop's usual soft limit
// (1,024) would stop new ones long before memory or the processor does.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Sessions that closed since the last look, past which the memory they freed is handed back.
constexpr long trimAfterClosed = 256;

// Once a second: when a burst of connections has closed, the allocator's free memory goes back
// to the system (glibc keeps it otherwise, spread over its arenas, for good).
void watchMemory(std::shared_ptr<boost::asio::steady_timer> timer, std::weak_ptr<EngineContext> weak) {
  timer->expires_after(std::chrono::seconds(1));
  timer->async_wait([timer, weak](boost::system::error_code ec) {
    auto ctx = weak.lock();
    if (ec || !ctx) return;
    if (ctx->takePeak() - ctx->liveSessions() >= trimAfterClosed) ::malloc_trim(0);
    watchMemory(timer, weak);
  });
}

}  // namespace

Preparation prepareEngine(const std::filesystem::path& binDir) {
  Preparation result;
  CertStore certs(binDir);
  result.filesWritten = certs.written();
  result.certificatePath = certs.certificatePath().string();
  if (!result.filesWritten) result.warningText = filesWarning + result.certificatePath;
  SystemProxy proxy(binDir / systemProxySaveName);
  if (proxy.hasSaved()) result.restoredSystemProxy = proxy.restore();
  return result;
}

struct Engine::Run {
  std::vector<std::unique_ptr<EngineIoContext>> iocs;
  std::shared_ptr<EngineContext> ctx;
  std::shared_ptr<HandlerQueue> queue;
  std::shared_ptr<Listener> listener;
  std::vector<std::thread> ioThreads;
  std::uint16_t port = 0;
  bool systemProxySet = false;
};

Engine::Engine(std::filesystem::path binDir)
    : binDir_(std::move(binDir)),
      certs_(std::make_unique<CertStore>(binDir_)),
      systemProxy_(std::make_unique<SystemProxy>(binDir_ / systemProxySaveName)) {}

Engine::Engine(std::filesystem::path binDir, TestConfig test) : Engine(std::move(binDir)) {
  test_ = std::make_unique<TestConfig>(std::move(test));
}

Engine::~Engine() {
  stop();
  std::lock_guard lock(mutex_);
  for (auto& queue : retired_) queue->join();
  retired_.clear();
}

void Engine::setDecryption(bool on) {
  decrypt_ = on;
  std::lock_guard lock(mutex_);
  if (run_) run_->ctx->decrypt = on;
}

void Engine::setSystemProxy(bool on) { wantSystemProxy_ = on; }

bool Engine::start(std::uint16_t port, Handler handler, StartOptions options) {
  stop();
  std::lock_guard lock(mutex_);
  std::erase_if(retired_, [](const std::shared_ptr<HandlerQueue>& queue) {
    if (!queue->finished()) return false;
    queue->join();
    return true;
  });
  if (!certs_->valid() || !handler) return false;
  raiseDescriptorLimit();

  auto run = std::make_unique<Run>();
  unsigned handlerThreads = std::max(1u, options.handlerThreads);
  unsigned ioThreads = options.ioThreads;
  if (ioThreads == 0) ioThreads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  run->queue = std::make_shared<HandlerQueue>(std::move(handler), options.queueBytes);
  unsigned decodeThreads = std::max(1u, options.decodeThreads);
  run->ctx = std::make_shared<EngineContext>(*certs_, run->queue, std::move(options), test_.get());
  if (!run->ctx->ready()) return false;
  run->ctx->decrypt = decrypt_.load();
  std::vector<boost::asio::io_context*> iocs;
  for (unsigned i = 0; i < ioThreads; ++i) {
    run->iocs.push_back(std::make_unique<EngineIoContext>(1));
    iocs.push_back(run->iocs.back().get());
  }
  run->ctx->iocs = iocs;
  run->listener = std::make_shared<Listener>(iocs, run->ctx);
  if (!run->listener->open(port)) return false;
  run->port = run->listener->port();
  run->ctx->port = run->port;

  run->queue->start(handlerThreads, decodeThreads);
  run->listener->run();
  watchMemory(std::make_shared<boost::asio::steady_timer>(*run->iocs.front()), run->ctx);
  for (auto& ioc : run->iocs) {
    // The work guard keeps a thread alive while its io_context has no connection yet.
    run->ioThreads.emplace_back([ioc = ioc.get()] {
      auto guard = boost::asio::make_work_guard(*ioc);
      ioc->run();
    });
  }

  systemProxyNote_.clear();
  if (wantSystemProxy_) {
    run->systemProxySet = systemProxy_->apply(run->port);
    if (!run->systemProxySet)
      systemProxyNote_ = "no desktop proxy setting: set 127.0.0.1:" + std::to_string(run->port) +
                         " as the proxy by hand";
  }
  run_ = std::move(run);
  return true;
}

void Engine::stop() {
  std::unique_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = std::move(run_);
    if (!run) return;
    // First the handler: from here on no call begins, whatever the network still delivers.
    run->queue->close();
    retired_.push_back(run->queue);
  }
  run->listener->close();
  for (auto& ioc : run->iocs) ioc->stop();
  for (std::thread& thread : run->ioThreads) thread.join();
  // Destroying the contexts' pending work ends every session and closes its sockets.
  run->listener.reset();
  for (auto& ioc : run->iocs) ioc->shutdown();
  run->iocs.clear();
  if (run->systemProxySet) systemProxy_->restore();
}

bool Engine::running() const {
  std::lock_guard lock(mutex_);
  return run_ != nullptr;
}

std::uint16_t Engine::port() const {
  std::lock_guard lock(mutex_);
  return run_ ? run_->port : 0;
}

std::string Engine::systemProxyNote() const {
  std::lock_guard lock(mutex_);
  return systemProxyNote_;
}

std::string Engine::certificatePath() const { return certs_->certificatePath().string(); }

std::string Engine::rootCertificatePem() const { return certs_->rootPem(); }

std::size_t Engine::droppedExchanges() const {
  std::lock_guard lock(mutex_);
  return run_ ? run_->queue->dropped() : 0;
}

}  // namespace engine
