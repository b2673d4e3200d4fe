#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "engine/exchange.h"
#include "engine/startoptions.h"
#include "engine/heldbody.h"

namespace engine {

class CertStore;
class HandlerQueue;

// The names of one decrypting handshake, reached from OpenSSL's callbacks through an ex_data slot
// of the connection: the CONNECT's host, and the name its leaf is made for once the ClientHello is
// judged. (The app data is Asio's own: its stream deletes whatever it finds there as its verify
// callback.)
struct HandshakeNames {
  std::string connectHost;
  std::string leaf;
};

// Puts names on a connection for its handshake, or takes them off with nullptr; the connection
// never owns them.
void setHandshakeNames(SSL* ssl, HandshakeNames* names);
HandshakeNames* handshakeNames(SSL* ssl);

// The decrypting handshakes that may be under way at once, and the CONNECTs waiting for one.
class HandshakeSlots {
 public:
  explicit HandshakeSlots(std::size_t limit) : limit_(limit) {}
  // True when a slot was free and is now the caller's.
  bool take();
  // Queues a waiter: once a slot frees, grant is called (on the releasing thread) and the slot is
  // its own, unless it returns false (it gave up meanwhile), when the slot goes to the next one.
  void wait(std::function<bool()> grant);
  void release();

 private:
  std::mutex mutex_;
  std::size_t limit_;
  std::size_t used_ = 0;
  std::deque<std::function<bool()>> waiting_;
};

// What every session of one engine run shares. Sessions hold it by shared_ptr, so it lives until
// the last of them has gone.
struct EngineContext {
  EngineContext(CertStore& certStore, std::shared_ptr<HandlerQueue> handlerQueue,
                StartOptions startOptions, const TestConfig* test);

  bool ready() const { return ready_; }
  bool decrypts(std::string_view host) const;
  bool wantsBody(std::string_view url) const;
  bool testMode() const { return testMode_; }
  bool loopbackName(const std::string& host) const { return loopbackNames_.count(host) > 0; }
  // Hands a finished exchange to the handler threads; never blocks.
  // The share of the body budget goes with it and is given back once the handler is done with it.
  // A body with a content encoding is decoded on the handler thread, within the body cap.
  void deliver(Exchange::Kind kind, std::string url, std::string body, BudgetShare share = {},
               std::string_view contentEncoding = {});
  // Counts an exchange that was not delivered because the body budget had no room for it.
  void dropped();
  // Reports a handshake refused for the name it asked for.
  void refuseName(std::string_view name);
  // Sessions alive, and the most alive at once since the last look (takePeak), so that memory a
  // burst of connections freed can be handed back to the system once it has closed.
  void sessionOpened();
  void sessionClosed() { liveSessions_.fetch_sub(1, std::memory_order_relaxed); }
  long liveSessions() const { return liveSessions_.load(std::memory_order_relaxed); }
  long takePeak();
  // An executor of another I/O thread than the one running `home`, so that a connection can have
  // one side's work (reading and decrypting a long body from its origin) done there while its own
  // thread writes to the client; with a single I/O thread it is `home` itself.
  boost::asio::any_io_executor helperFor(const boost::asio::any_io_executor& home);

  CertStore& certs;
  std::shared_ptr<HandlerQueue> queue;
  StartOptions options;
  std::shared_ptr<BodyBudget> budget;  // every held and queued body together
  std::shared_ptr<BodyBudget> buffers;  // the connections' large relay buffers together
  std::uint16_t port = 0;
  std::atomic<bool> decrypt{true};
  boost::asio::ssl::context serverTls;    // toward the client, with our leaves
  boost::asio::ssl::context upstreamTls;  // toward origins, verifying them
  std::vector<boost::asio::io_context*> iocs;  // the engine's I/O threads, one context each
  HandshakeSlots handshakes;

 private:
  bool ready_ = false;
  bool testMode_ = false;
  std::set<std::string> loopbackNames_;
  std::atomic<unsigned> nextHelper_{0};
  std::atomic<long> liveSessions_{0};
  std::atomic<long> peakSessions_{0};
};

}  // namespace engine
