#include "engine/tunnel.h"

#include <type_traits>
#include <utility>

#include <boost/asio/error.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "engine/enginecontext.h"
#include "engine/faillog.h"

namespace engine {

namespace beast = boost::beast;

template <class Stream>
Tunnel<Stream>::Tunnel(std::shared_ptr<EngineContext> ctx, Stream client, Stream upstream,
                       std::string clientPending, std::string upstreamPending)
    : ctx_(std::move(ctx)), client_(std::move(client)), upstream_(std::move(upstream)) {
  ways_[0].from = &client_;
  ways_[0].to = &upstream_;
  ways_[0].pending = std::move(clientPending);
  ways_[1].from = &upstream_;
  ways_[1].to = &client_;
  ways_[1].pending = std::move(upstreamPending);
}

template <class Stream>
void Tunnel<Stream>::run() {
  for (int d = 0; d < 2; ++d) {
    if (ways_[d].pending.empty()) {
      doRead(d);
    } else {
      doWrite(d, ways_[d].pending.data(), ways_[d].pending.size());
    }
  }
}

template <class Stream>
void Tunnel<Stream>::doRead(int d) {
  if (closed_) return;
  Direction& way = ways_[d];
  beast::get_lowest_layer(*way.from).expires_after(ctx_->options.tunnelTimeout);
  way.from->async_read_some(boost::asio::buffer(way.buffer),
                            [self = this->shared_from_this(), d](beast::error_code ec, std::size_t n) {
                              self->onRead(d, ec, n);
                            });
}

template <class Stream>
void Tunnel<Stream>::onRead(int d, beast::error_code ec, std::size_t n) {
  if (n > 0) return doWrite(d, ways_[d].buffer.data(), n);
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    // A plain side that has said all it will is passed on as a half-close, so the other side can
    // still answer in full.
    if (ec == boost::asio::error::eof && !ways_[1 - d].done) {
      ways_[d].done = true;
      beast::error_code ignored;
      ways_[d].to->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      return;
    }
  }
  if (ec) return fail(ec, "read");
  doRead(d);
}

template <class Stream>
void Tunnel<Stream>::doWrite(int d, const char* data, std::size_t n) {
  if (closed_) return;
  Direction& way = ways_[d];
  beast::get_lowest_layer(*way.to).expires_after(ctx_->options.tunnelTimeout);
  boost::asio::async_write(*way.to, boost::asio::buffer(data, n),
                           [self = this->shared_from_this(), d](beast::error_code ec, std::size_t) {
                             self->onWrite(d, ec);
                           });
}

template <class Stream>
void Tunnel<Stream>::onWrite(int d, beast::error_code ec) {
  if (ec) return fail(ec, "write");
  if (!ways_[d].pending.empty()) std::string().swap(ways_[d].pending);
  doRead(d);
}

template <class Stream>
void Tunnel<Stream>::fail(beast::error_code ec, const char* what) {
  logFailure(ec, what);
  // End of stream, a reset and a timeout all end the tunnel the same way: both sides close, and
  // the other direction's pending operation completes with an error and ends here too.
  if (closed_) return;
  closed_ = true;
  beast::get_lowest_layer(client_).close();
  beast::get_lowest_layer(upstream_).close();
}

template class Tunnel<beast::tcp_stream>;
template class Tunnel<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace engine
