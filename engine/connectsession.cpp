#include "engine/connectsession.h"

#include <atomic>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "engine/dialer.h"
#include "engine/enginecontext.h"
#include "engine/faillog.h"
#include "engine/httprelay.h"
#include "engine/tunnel.h"

namespace engine {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {
constexpr std::size_t helloPeek = 16;
constexpr char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr char unreachable[] =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 30\r\n"
    "Connection: close\r\n\r\nFetchora: cannot reach host.\r\n";
const std::string tooMany = [] {
  std::string body = "Fetchora: too many pending connections\r\n";
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}();
}  // namespace

ConnectSession::ConnectSession(std::shared_ptr<EngineContext> ctx, beast::tcp_stream client,
                               std::string pending, std::string host, std::uint16_t port)
    : ctx_(std::move(ctx)),
      client_(std::move(client)),
      pending_(std::move(pending)),
      host_(std::move(host)),
      port_(port) {
  ctx_->sessionOpened();
}

ConnectSession::~ConnectSession() {
  releaseSlot();
  ctx_->sessionClosed();
}

void ConnectSession::run() {
  decrypt_ = ctx_->decrypts(host_);
  // A decrypted tunnel reaches its origin on the first request, so that a failure there can still
  // be answered with a 502 the client can read.
  if (decrypt_) return awaitSlot();
  doDial();
}

void ConnectSession::awaitSlot() {
  if (ctx_->handshakes.take()) return onSlot();
  // 0 waiting, 1 given a slot, 2 given up: whichever comes first of the slot and the timer wins.
  auto state = std::make_shared<std::atomic<int>>(0);
  slotWait_.emplace(client_.get_executor());
  slotWait_->expires_after(ctx_->options.handshakeWait);
  slotWait_->async_wait([self = shared_from_this(), state](beast::error_code ec) {
    int waiting = 0;
    if (ec || !state->compare_exchange_strong(waiting, 2)) return;
    self->refused_ = true;
    self->doAnswer(tooMany.c_str());
  });
  std::weak_ptr<ConnectSession> weak = shared_from_this();
  ctx_->handshakes.wait([weak, state, executor = client_.get_executor()] {
    auto self = weak.lock();
    int waiting = 0;
    if (!self || !state->compare_exchange_strong(waiting, 1)) return false;
    asio::post(executor, [self] { self->onSlot(); });
    return true;
  });
}

void ConnectSession::onSlot() {
  holdsSlot_ = true;
  if (slotWait_) slotWait_->cancel();
  doAnswer(established);
}

void ConnectSession::releaseSlot() {
  if (!holdsSlot_) return;
  holdsSlot_ = false;
  ctx_->handshakes.release();
}

void ConnectSession::doDial() {
  Dialer::dial(ctx_, client_.get_executor(), host_, port_,
               [self = shared_from_this()](beast::error_code ec, beast::tcp_stream stream) {
                 self->onDial(ec, std::move(stream));
               });
}

void ConnectSession::onDial(beast::error_code ec, beast::tcp_stream upstream) {
  if (ec) {
    refused_ = true;
    return doAnswer(unreachable);
  }
  upstream_.emplace(std::move(upstream));
  doAnswer(established);
}

void ConnectSession::doAnswer(const char* text) {
  client_.expires_after(ctx_->options.transferTimeout);
  asio::async_write(client_, asio::buffer(text, std::char_traits<char>::length(text)),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->onAnswer(ec);
                    });
}

void ConnectSession::onAnswer(beast::error_code ec) {
  if (ec) return fail(ec, "write answer");
  if (refused_) return fail({}, "unreachable");
  if (decrypt_) return awaitHello();
  client_.expires_never();
  std::make_shared<PlainTunnel>(ctx_, std::move(client_), std::move(*upstream_),
                                std::move(pending_), std::string())
      ->run();
}

void ConnectSession::awaitHello() {
  if (!pending_.empty()) return onHelloBytes({}, 0);
  // A few bytes are enough to judge the start; the handshake reads the rest itself.
  pending_.resize(helloPeek);
  client_.expires_after(ctx_->options.connectTimeout);
  client_.async_read_some(asio::buffer(pending_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->onHelloBytes(ec, n);
                          });
}

void ConnectSession::onHelloBytes(beast::error_code ec, std::size_t n) {
  if (n > 0) pending_.resize(n);
  if (ec) return fail(ec, "read hello");
  // A TLS handshake begins with a handshake record (22). Anything else, an SSL 2.0 hello (its
  // first byte has the high bit set) among them, is no TLS this engine speaks: the connection
  // ends at once rather than leave the handshake waiting for bytes that never come.
  if (static_cast<unsigned char>(pending_[0]) != 22) return fail({}, "not a TLS handshake");
  doHandshake();
}

void ConnectSession::doHandshake() {
  tls_.emplace(std::move(client_), ctx_->serverTls);
  // Read by the name and certificate callbacks.
  names_.connectHost = host_;
  setHandshakeNames(tls_->native_handle(), &names_);
  beast::get_lowest_layer(*tls_).expires_after(ctx_->options.connectTimeout);
  tls_->async_handshake(asio::ssl::stream_base::server, asio::buffer(pending_),
                        [self = shared_from_this()](beast::error_code ec, std::size_t used) {
                          self->onHandshake(ec, used);
                        });
}

void ConnectSession::onHandshake(beast::error_code ec, std::size_t used) {
  SSL* ssl = tls_->native_handle();
  setHandshakeNames(ssl, nullptr);
  releaseSlot();
  if (ec) return fail(ec, "handshake");
  // The name the leaf was made for, lowered and without a trailing dot, is the one the origin's
  // certificate must carry.
  std::string name = std::move(names_.leaf);
  beast::flat_buffer buffer;
  if (used < pending_.size()) {
    std::size_t rest = pending_.size() - used;
    auto room = buffer.prepare(rest);
    std::memcpy(room.data(), pending_.data() + used, rest);
    buffer.commit(rest);
  }
  std::make_shared<TlsRelay>(ctx_, std::move(*tls_), std::move(buffer), Origin{host_, port_},
                             std::move(name))
      ->run();
}

void ConnectSession::fail(beast::error_code ec, const char* what) {
  logFailure(ec, what);
  // A client that distrusts our root, a host that cannot be reached or a peer gone: this one
  // connection ends.
  releaseSlot();
  if (tls_) beast::get_lowest_layer(*tls_).close();
  else client_.close();
  if (upstream_) upstream_->close();
}

}  // namespace engine
