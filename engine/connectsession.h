#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "engine/enginecontext.h"

namespace engine {

// A client's CONNECT: either a blind tunnel to the host, or, when the host is decrypted, TLS with
// the client under a leaf of our own, after which an HttpRelay carries the requests.
class ConnectSession : public std::enable_shared_from_this<ConnectSession> {
 public:
  // pending: bytes the client sent after its CONNECT head (an early ClientHello).
  ConnectSession(std::shared_ptr<EngineContext> ctx, boost::beast::tcp_stream client,
                 std::string pending, std::string host, std::uint16_t port);
  ~ConnectSession();
  void run();

 private:
  // A decrypted tunnel's handshake waits for one of the engine's handshake slots.
  void awaitSlot();
  void onSlot();
  void releaseSlot();
  void doDial();
  void onDial(boost::beast::error_code ec, boost::beast::tcp_stream upstream);
  void doAnswer(const char* text);
  void onAnswer(boost::beast::error_code ec);
  // The first bytes of the client's TLS, waited for before any TLS state is made.
  void awaitHello();
  void onHelloBytes(boost::beast::error_code ec, std::size_t n);
  void doHandshake();
  void onHandshake(boost::beast::error_code ec, std::size_t used);
  void fail(boost::beast::error_code ec, const char* what);

  std::shared_ptr<EngineContext> ctx_;
  boost::beast::tcp_stream client_;
  std::string pending_;
  std::string host_;
  std::uint16_t port_;
  HandshakeNames names_;
  bool decrypt_ = false;
  bool refused_ = false;
  bool holdsSlot_ = false;
  std::optional<boost::asio::steady_timer> slotWait_;
  std::optional<boost::beast::tcp_stream> upstream_;
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_;
};

}  // namespace engine
