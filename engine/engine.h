#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/exchange.h"
#include "engine/startoptions.h"

namespace engine {

class CertStore;
class SystemProxy;
class HandlerQueue;

// The result of preparing the engine's files at start-up.
struct Preparation {
  bool filesWritten = false;        // false: show warningText and go on
  std::string certificatePath;      // Bin/fetchora-root.crt
  std::string warningText;          // the start-up warning naming the certificate path
  bool restoredSystemProxy = false; // a proxy setting left by a program that died was put back
};

// Makes or loads the root certificate and key in binDir (key mode 0600), and puts back a system
// proxy setting that a previous run set and could not restore because it died.
Preparation prepareEngine(const std::filesystem::path& binDir);

// The capture engine: an HTTP(S) intercepting proxy on 127.0.0.1.
//
// Typical use: setDecryption(true); setSystemProxy(true); start(7768, handler, options); ...
// stop(). The certificate page is served at http://127.0.0.1:PORT/.
//
// Threads: start, stop and the setters may be called from any thread, including from inside the
// handler. The handler runs on the engine's handler threads, never on its network threads, so it
// may block for as long as it needs (a whole download) without stalling traffic; while it blocks,
// further exchanges wait in a bounded queue.
class Engine {
 public:
  explicit Engine(std::filesystem::path binDir);
  Engine(std::filesystem::path binDir, TestConfig test);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Decrypt HTTPS (true) or pass every CONNECT through as a blind tunnel. Takes effect for the
  // next CONNECT.
  void setDecryption(bool on);
  // Become the desktop's proxy at the next start (and until stop), or not.
  void setSystemProxy(bool on);

  // Listens on 127.0.0.1:port (0: any free port, see port()). False when the port is taken or
  // set-up fails; a running engine is stopped first.
  bool start(std::uint16_t port, Handler handler, StartOptions options = {});
  // After it returns no new handler call starts. Safe when not running and from inside a handler
  // (which then runs on to its end). Does not wait for handler calls running on other threads.
  void stop();
  bool running() const;
  std::uint16_t port() const;

  // Empty, or a line for the status bar when the system proxy was asked for but the desktop has
  // no proxy setting the engine knows: "no desktop proxy setting: set 127.0.0.1:PORT as the proxy
  // by hand".
  std::string systemProxyNote() const;
  std::string certificatePath() const;
  std::string rootCertificatePem() const;
  // Exchanges dropped because the handler fell too far behind or the body budget was spent
  // (since start).
  std::size_t droppedExchanges() const;

 private:
  struct Run;

  std::filesystem::path binDir_;
  std::unique_ptr<TestConfig> test_;
  std::unique_ptr<CertStore> certs_;
  std::unique_ptr<SystemProxy> systemProxy_;
  std::atomic<bool> decrypt_{true};
  std::atomic<bool> wantSystemProxy_{false};
  mutable std::mutex mutex_;
  std::unique_ptr<Run> run_;
  std::vector<std::shared_ptr<HandlerQueue>> retired_;
  std::string systemProxyNote_;
};

}  // namespace engine
