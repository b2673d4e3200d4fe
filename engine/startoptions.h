#pragma once
// How an engine run is set up: the start options its parts read, and the test configuration.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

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

}  // namespace engine
