#include "engine/listener.h"

#include <chrono>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "engine/enginecontext.h"
#include "engine/httprelay.h"
#include "engine/socketflags.h"

namespace engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

Listener::Listener(std::vector<asio::io_context*> iocs, std::shared_ptr<EngineContext> ctx)
    : iocs_(std::move(iocs)), ctx_(std::move(ctx)), acceptor_(*iocs_.front()), pause_(*iocs_.front()) {}

bool Listener::open(std::uint16_t port) {
  beast::error_code ec;
  // Loopback only: the engine decrypts traffic and must never be reachable from the network.
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return false;
  keepFromChildren(acceptor_.native_handle());
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return false;
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

std::uint16_t Listener::port() const {
  beast::error_code ec;
  auto endpoint = acceptor_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Listener::run() { doAccept(); }

void Listener::close() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
  });
}

void Listener::doAccept() {
  asio::io_context& target = *iocs_[next_++ % iocs_.size()];
  acceptor_.async_accept(target,
                         [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                           self->onAccept(ec, std::move(socket));
                         });
}

void Listener::onAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (!ec) {
    keepFromChildren(socket.native_handle());
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<PlainRelay>(ctx_, beast::tcp_stream(std::move(socket)), beast::flat_buffer(),
                                 std::nullopt, std::string())
        ->run();
    return doAccept();
  }
  // A failed accept (out of descriptors, say) costs that one client, not the listener; a short
  // pause keeps a lasting failure from spinning a thread.
  pause_.expires_after(std::chrono::milliseconds(50));
  pause_.async_wait([self = shared_from_this()](beast::error_code waitEc) {
    if (!waitEc) self->doAccept();
  });
}

}  // namespace engine
