#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace engine {

struct EngineContext;

// Copies bytes both ways between two connected streams until either side ends; then both close.
// Used for blind CONNECT tunnels and for WebSocket connections after their upgrade.
template <class Stream>
class Tunnel : public std::enable_shared_from_this<Tunnel<Stream>> {
 public:
  // clientPending and upstreamPending are bytes already read from each side, to be sent on first.
  Tunnel(std::shared_ptr<EngineContext> ctx, Stream client, Stream upstream,
         std::string clientPending, std::string upstreamPending);
  void run();

 private:
  static constexpr std::size_t bufferSize = 64 * 1024;
  struct Direction {
    Stream* from;
    Stream* to;
    std::array<char, bufferSize> buffer;
    std::string pending;
    bool done = false;
  };

  void doRead(int d);
  void onRead(int d, boost::beast::error_code ec, std::size_t n);
  void doWrite(int d, const char* data, std::size_t n);
  void onWrite(int d, boost::beast::error_code ec);
  void fail(boost::beast::error_code ec, const char* what);

  std::shared_ptr<EngineContext> ctx_;
  Stream client_;
  Stream upstream_;
  Direction ways_[2];
  bool closed_ = false;
};

using PlainTunnel = Tunnel<boost::beast::tcp_stream>;
using TlsTunnel = Tunnel<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

}  // namespace engine
