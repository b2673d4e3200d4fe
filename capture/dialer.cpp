#include "capture/dialer.h"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "capture/enginecontext.h"
#include "capture/socketflags.h"

namespace capture {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

void Dialer::dial(std::shared_ptr<EngineContext> ctx, asio::any_io_executor executor,
                  std::string host, std::uint16_t port, Done done) {
  auto dialer = std::make_shared<Dialer>(std::move(ctx), std::move(executor), std::move(host), port,
                                         std::move(done));
  dialer->doResolve();
}

Dialer::Dialer(std::shared_ptr<EngineContext> ctx, asio::any_io_executor executor,
               std::string host, std::uint16_t port, Done done)
    : ctx_(std::move(ctx)),
      resolver_(executor),
      stream_(executor),
      host_(std::move(host)),
      port_(port),
      done_(std::move(done)) {}

void Dialer::doResolve() {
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

void Dialer::doConnect(const tcp::endpoint& endpoint) {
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
  stream_.expires_never();
  beast::error_code ignored;
  stream_.socket().set_option(tcp::no_delay(true), ignored);
  done_({}, std::move(stream_));
}

void Dialer::fail(beast::error_code ec) { done_(ec, beast::tcp_stream(resolver_.get_executor())); }

}  // namespace capture
