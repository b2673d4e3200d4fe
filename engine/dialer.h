#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace engine {

struct EngineContext;

// Resolves and connects to an origin within the connect timeout. In test configuration only the
// mapped names (and 127.0.0.1) resolve, to 127.0.0.1, and nothing is ever looked up.
//
// With an upstream proxy in the start options every connection goes to that proxy instead: a
// tunnel (for CONNECT, TLS toward an origin, WebSocket) is opened with the proxy's own CONNECT and
// handed over once the proxy has agreed; a plain one is the bare connection to the proxy, to which
// requests then go in absolute form.
class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  using Done = std::function<void(boost::beast::error_code, boost::beast::tcp_stream)>;
  enum class Use { Tunnel, PlainRequests };

  static void dial(std::shared_ptr<EngineContext> ctx, boost::asio::any_io_executor executor,
                   std::string host, std::uint16_t port, Done done, Use use = Use::Tunnel);
  // Whether plain requests go to an upstream proxy (and so in absolute form).
  static bool viaProxy(const EngineContext& ctx);

  Dialer(std::shared_ptr<EngineContext> ctx, boost::asio::any_io_executor executor,
         std::string host, std::uint16_t port, Done done, Use use);

 private:
  void doProxyConnect();
  void onProxyAnswer(boost::beast::error_code ec, std::size_t n);

  void doResolve();
  void onResolve(boost::beast::error_code ec, boost::asio::ip::tcp::resolver::results_type results);
  void doConnect(const boost::asio::ip::tcp::endpoint& endpoint);
  void onConnect(boost::beast::error_code ec);
  void fail(boost::beast::error_code ec);

  std::shared_ptr<EngineContext> ctx_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::beast::tcp_stream stream_;
  std::string host_;
  std::uint16_t port_;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
  std::size_t tried_ = 0;
  Done done_;
  Use use_;
  bool proxied_ = false;
  std::string target_;  // host:port the proxy is asked to open
  std::string proxyText_;
};

}  // namespace engine
