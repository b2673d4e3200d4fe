#include "engine/dialer.h"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "engine/enginecontext.h"
#include "engine/requestroute.h"
#include "engine/socketflags.h"

namespace engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

void Dialer::dial(std::shared_ptr<EngineContext> ctx, asio::any_io_executor executor,
                  std::string host, std::uint16_t port, Done done, Use use) {
  auto dialer = std::make_shared<Dialer>(std::move(ctx), std::move(executor), std::move(host), port,
                                         std::move(done), use);
  dialer->doResolve();
}

bool Dialer::viaProxy(const EngineContext& ctx) { return !ctx.options.upstreamProxy.empty(); }

Dialer::Dialer(std::shared_ptr<EngineContext> ctx, asio::any_io_executor executor,
               std::string host, std::uint16_t port, Done done, Use use)
    : ctx_(std::move(ctx)),
      resolver_(executor),
      stream_(executor),
      host_(std::move(host)),
      port_(port),
      done_(std::move(done)),
      use_(use) {
  if (viaProxy(*ctx_)) {
    proxied_ = true;
    target_ = host_ + ":" + std::to_string(port_);
    auto proxy = parseAuthority(ctx_->options.upstreamProxy, 0);
    host_ = proxy ? proxy->first : std::string();
    port_ = proxy ? proxy->second : 0;
  }
}

void Dialer::doResolve() {
  if (host_.empty() || port_ == 0) return fail(asio::error::host_not_found);
  std::string bare = host_;
  if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  beast::error_code ec;
  asio::ip::address literal = asio::ip::make_address(bare, ec);
  if (ctx_->testMode()) {
    if (ec ? !ctx_->loopbackName(host_) : literal != asio::ip::make_address("127.0.0.1"))
      return fail(asio::error::host_not_found);
    return doConnect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  }
  if (!ec) return doConnect(tcp::endpoint(literal, port_));
  resolver_.async_resolve(bare, std::to_string(port_),
                          [self = shared_from_this()](beast::error_code e, tcp::resolver::results_type r) {
                            self->onResolve(e, std::move(r));
                          });
}

void Dialer::onResolve(beast::error_code ec, tcp::resolver::results_type results) {
  if (ec) return fail(ec);
  for (const auto& entry : results) endpoints_.push_back(entry.endpoint());
  if (endpoints_.empty()) return fail(asio::error::host_not_found);
  doConnect(endpoints_.front());
}

namespace {

// Whether an endpoint reaches the engine's own listener on 127.0.0.1: every spelling of a loopback
// or unspecified address at the engine's port, IPv4-mapped ones included, would loop back into it.
bool isSelf(const tcp::endpoint& endpoint, std::uint16_t enginePort) {
  if (endpoint.port() != enginePort) return false;
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.is_loopback() || address.is_unspecified();
}

}  // namespace

void Dialer::doConnect(const tcp::endpoint& endpoint) {
  if (isSelf(endpoint, ctx_->port)) return fail(asio::error::connection_refused);
  // The socket is opened here rather than inside connect, so that it is closed-on-exec before a
  // child process (aria2c, ffmpeg) could inherit it and hold the connection open.
  beast::error_code ec;
  stream_.socket().close(ec);
  stream_.socket().open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  keepFromChildren(stream_.socket().native_handle());
  stream_.expires_after(ctx_->options.connectTimeout);
  stream_.async_connect(endpoint,
                        [self = shared_from_this()](beast::error_code e) { self->onConnect(e); });
}

void Dialer::onConnect(beast::error_code ec) {
  if (ec && ec != beast::error::timeout && ++tried_ < endpoints_.size())
    return doConnect(endpoints_[tried_]);
  if (ec) return fail(ec);
  beast::error_code ignored;
  stream_.socket().set_option(tcp::no_delay(true), ignored);
  if (proxied_ && use_ == Use::Tunnel) return doProxyConnect();
  stream_.expires_never();
  done_({}, std::move(stream_));
}

void Dialer::doProxyConnect() {
  proxyText_ = "CONNECT " + target_ + " HTTP/1.1\r\nHost: " + target_ + "\r\n\r\n";
  asio::async_write(stream_, asio::buffer(proxyText_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->fail(ec);
                      self->proxyText_.clear();
                      asio::async_read_until(
                          self->stream_, asio::dynamic_buffer(self->proxyText_, 16 * 1024), "\r\n\r\n",
                          [self](beast::error_code e, std::size_t n) { self->onProxyAnswer(e, n); });
                    });
}

void Dialer::onProxyAnswer(beast::error_code ec, std::size_t n) {
  if (ec) return fail(ec);
  // Only a 2xx opens the tunnel; nothing may follow the answer before our side has spoken.
  bool agreed = proxyText_.size() >= 12 && proxyText_.compare(0, 7, "HTTP/1.") == 0 &&
                proxyText_[8] == ' ' && proxyText_[9] == '2' && n == proxyText_.size();
  if (!agreed) return fail(asio::error::connection_refused);
  stream_.expires_never();
  done_({}, std::move(stream_));
}

void Dialer::fail(beast::error_code ec) { done_(ec, beast::tcp_stream(resolver_.get_executor())); }

}  // namespace engine
