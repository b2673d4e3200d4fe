#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "engine/engine.h"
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

 private:
  bool ready_ = false;
  bool testMode_ = false;
  std::set<std::string> loopbackNames_;
  std::atomic<unsigned> nextHelper_{0};
};

}  // namespace engine
