#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

namespace engine {

struct EngineContext;

// Accepts client connections on 127.0.0.1 and hands them round the network threads, each of which
// runs its own io_context: a connection stays on one thread and never pays for a hand-off.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::vector<boost::asio::io_context*> iocs, std::shared_ptr<EngineContext> ctx);
  // Binds 127.0.0.1:port (0: any free port); false when the port is taken.
  bool open(std::uint16_t port);
  std::uint16_t port() const;
  void run();
  void close();

 private:
  void doAccept();
  void onAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

  std::vector<boost::asio::io_context*> iocs_;
  std::size_t next_ = 0;
  std::shared_ptr<EngineContext> ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;
};

}  // namespace engine
