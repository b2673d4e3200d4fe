// The relay's members for upgrades: a WebSocket connection that becomes a tunnel.
// Defined once for both stream types; httprelay_plain.cpp and httprelay_tls.cpp instantiate them.

#include "engine/httprelay_impl.h"

namespace engine {

using namespace relay;

template <class Stream>
void HttpRelay<Stream>::startWebSocketTunnel() {
  // The 101 goes to the client as it came; from then on both sides speak WebSocket frames.
  auto& msg = res_->get();
  std::string head = "HTTP/1.1 101 " + std::string(sv(msg.reason())) + "\r\n";
  for (const auto& field : msg)
    head += std::string(sv(field.name_string())) + ": " + std::string(sv(field.value())) + "\r\n";
  head += "\r\n";
  auto data = buffer_.data();
  std::string clientPending(static_cast<const char*>(data.data()), data.size());
  auto upData = upBuffer_.data();
  std::string upstreamPending = head + std::string(static_cast<const char*>(upData.data()), upData.size());
  std::string url = rq_.route.url;
  url.replace(0, url.find(':'), tls ? "wss" : "ws");
  ctx_->deliver(Exchange::Kind::WebSocket, std::move(url), {});
  auto tunnel = std::make_shared<Tunnel<Stream>>(ctx_, std::move(client_), std::move(*upstream_),
                                                 std::move(clientPending),
                                                 std::move(upstreamPending));
  upstream_.reset();
  closed_ = true;
  tunnel->run();
}

}  // namespace engine
