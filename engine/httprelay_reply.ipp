// The relay's members for the engine's own replies: its page, its certificate and its errors.
// Defined once for both stream types; httprelay_plain.cpp and httprelay_tls.cpp instantiate them.

#include "engine/httprelay_impl.h"

namespace engine {

using namespace relay;

template <class Stream>
void HttpRelay<Stream>::reply(unsigned status, std::string contentType, std::string body,
                              bool close, std::string disposition) {
  // Written as plain bytes: the engine's own answers need no serializer of their own.
  if (close) clientKeepAlive_ = false;
  auto code = static_cast<http::status>(status);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(sv(http::obsolete_reason(code))) +
                     "\r\nServer: Fetchora\r\nContent-Type: " + contentType +
                     "\r\nCache-Control: no-store\r\n";
  if (!disposition.empty()) head += "Content-Disposition: " + disposition + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!clientKeepAlive_) head += "Connection: close\r\n";
  head += "\r\n";
  replyText_ = std::move(head);
  if (!rq_.isHead) replyText_ += body;
  beast::get_lowest_layer(client_).expires_after(ctx_->options.transferTimeout);
  replyCloses_ = !clientKeepAlive_;
  asio::async_write(client_, asio::buffer(replyText_), resume(&HttpRelay::onReply));
}

template <class Stream>
void HttpRelay<Stream>::refuse(unsigned status, const std::string& why, bool mayKeep) {
  logRefusal(status, why);
  // What the client sent is refused as "Bad request" only; the reasons of the engine's other
  // refusals are the client's to read.
  std::string body = status == 400 ? std::string("Bad request\n") : "Fetchora: " + why + "\n";
  reply(status, "text/plain", std::move(body), !mayKeep || !req_->is_done());
}

template <class Stream>
void HttpRelay<Stream>::onReply(beast::error_code ec) {
  std::string().swap(replyText_);
  if (ec) return fail(ec, "write reply");
  if (replyCloses_) return doClose();
  doReadHeader();
}

}  // namespace engine
