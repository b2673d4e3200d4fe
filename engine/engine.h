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

namespace engine {

class CertStore;
class SystemProxy;
class HandlerQueue;

// One captured exchange as the page analysis sees it.
//   Request: a request, body = the request body
//   Response: a response, body = the response body, decoded from gzip, deflate, br and zstd
//   WebSocket: a WebSocket upgrade that became a tunnel; body empty
// The body is empty when the start options' body filter did not want it.
struct Exchange {
  enum class Kind { Request, Response, WebSocket };
  Kind kind;
  std::string url;
  std::string body;
};

// How a kind is written where exchanges are printed: "send", "recv", "websocket".
std::string_view kindName(Exchange::Kind kind);

using Handler = std::function<void(const Exchange&)>;

struct StartOptions {
  // Which CONNECT hosts are decrypted; every other host is a blind tunnel. Empty: every host.
  // Called on the engine's I/O threads, so it must be quick and safe to call concurrently.
  std::function<bool(std::string_view host)> decryptHost;
  // Whether the body of an exchange with this URL is wanted. Empty: every body. Unwanted bodies
  // stream through without being held. Same threading rules as decryptHost.
  std::function<bool(std::string_view url)> wantBody;
  // Empty, or "host:port" of an HTTP proxy through which every upstream connection is made: plain
  // requests go to it in absolute form, CONNECT (decrypted or tunnelled) is opened with its own CONNECT.
  std::string upstreamProxy;
  // A body beyond this (as sent or decoded) is not held, and its exchange is not delivered.
  std::size_t bodyCap = 64 * 1024 * 1024;
  // Bodies of these URLs (the page being captured) are decoded ahead of the others. Empty: in the
  // order they completed. Same threading rules as decryptHost.
  std::function<bool(std::string_view url)> urgentBody;
  // Told of each decrypting handshake that was refused because the name the client asked for (its
  // SNI, or without one the CONNECT's host) is no name a certificate may be made for; the name is
  // as the client sent it. Same threading rules as decryptHost.
  std::function<void(std::string_view name)> refusedName;
  // Threads that run the handler. With one, exchanges arrive in the order they completed, except
  // that one whose body needs decoding arrives once it is decoded.
  unsigned handlerThreads = 1;
  // Threads that decode bodies (gzip, br, zstd), beside the handler's, so that a body that takes
  // long to decode holds up neither the handler nor captured pages behind it.
  unsigned decodeThreads = 2;
  // Threads that run the network; 0 picks from the number of processors.
  unsigned ioThreads = 0;
  // Exchanges waiting for a busy handler are held up to this many body bytes; beyond it new ones
  // are dropped (and counted) rather than let memory grow without end.
  std::size_t queueBytes = 512 * 1024 * 1024;
  // All bodies held together, while they stream through and until the handler is done with
  // them, stay within this many bytes; an exchange that would pass it streams through unheld and
  // is dropped (and counted), so that many long wanted bodies at once cannot exhaust memory.
  std::size_t bodyBudget = 256 * 1024 * 1024;
  // The large buffers that speed up a long body (about 3 MiB a connection) stay within this many
  // bytes for all connections together; a connection without room relays through its small
  // buffers instead.
  std::size_t bufferBudget = 96 * 1024 * 1024;
  // Decrypting handshakes under way at once (from the CONNECT's answer to the handshake's end);
  // a CONNECT past them waits for a free one up to handshakeWait, then gets 503 "too many
  // pending connections", so that a flood of tunnels that never speak cannot hold memory without
  // end.
  std::size_t pendingHandshakes = 2000;
  std::chrono::milliseconds handshakeWait{5'000};
  // A timeout per phase; each read or write must make progress within its phase's time.
  std::chrono::milliseconds headerTimeout{30'000};     // a request head, from its first byte
  std::chrono::milliseconds idleTimeout{120'000};      // a kept-alive connection between requests
  std::chrono::milliseconds connectTimeout{15'000};    // resolving, connecting and TLS set-up
  std::chrono::milliseconds transferTimeout{120'000};  // each step of a body or a response wait
  std::chrono::milliseconds tunnelTimeout{600'000};    // a quiet tunnel
};

// Only for tests: no user path leads here, so a user never runs with foreign roots or a host map.
struct TestConfig {
  // PEM certificates trusted for upstream TLS in addition to the system's store.
  std::vector<std::string> extraRootsPem;
  // Names that resolve to 127.0.0.1 (lower case); every other name is refused without a lookup.
  // The literal 127.0.0.1 is always allowed.
  std::vector<std::string> loopbackNames;
};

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
