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

namespace capture {

struct EngineContext;

// Resolves and connects to an origin within the connect timeout. In test configuration only the
// mapped names (and 127.0.0.1) resolve, to 127.0.0.1, and nothing is ever looked up.
class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  using Done = std::function<void(boost::beast::error_code, boost::beast::tcp_stream)>;

  static void dial(std::shared_ptr<EngineContext> ctx, boost::asio::any_io_executor executor,
                   std::string host, std::uint16_t port, Done done);

  Dialer(std::shared_ptr<EngineContext> ctx, boost::asio::any_io_executor executor,
         std::string host, std::uint16_t port, Done done);

 private:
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
};

}  // namespace capture
