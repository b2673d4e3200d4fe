// The relay's members for the response head as it comes from the origin, and the end of an exchange.
// Included by one unit per stream type, each instantiating these members for its stream.

#include "capture/httprelay_impl.h"

namespace capture {

using namespace relay;

template <class Stream>
void HttpRelay<Stream>::doReadResponseHeader() {
  res_.emplace();
  res_->header_limit(headerLimit);
  res_->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (isHead_) res_->skip(true);
  beast::get_lowest_layer(*upstream_).expires_after(ctx_->options.transferTimeout);
  readHead(false);
}

template <class Stream>
void HttpRelay<Stream>::onReadResponseHeader(beast::error_code ec, std::size_t length) {
  if (ec) {
    // An origin may drop a kept-alive connection just as a request arrives; one fresh try is safe
    // when the request had no body.
    if (reused_ && !retried_ && req_->is_done() && !interim_ &&
        (ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset)) {
      retried_ = true;
      return doDial();
    }
    closeUpstream();
    clientKeepAlive_ = false;
    std::string why = ec == beast::error::timeout ? "no answer in time" : ec.message();
    return reply(502, "text/plain", "Fetchora: " + route_.host + ": " + why + "\n", true);
  }
  if (!parseHead(false, length)) {
    // Framing that another reader could take differently: nothing of it reaches the client, and
    // the origin's connection, whose next bytes could be anything, ends.
    closeUpstream();
    clientKeepAlive_ = false;
    return reply(502, "text/plain", "Fetchora: " + route_.host + " sent an ambiguous response\n", true);
  }
  auto& msg = res_->get();
  unsigned status = msg.result_int();
  if (status == 101 && websocket_) return startWebSocketTunnel();
  if (status >= 100 && status < 200) {
    interim_.emplace();
    interim_->result(status);
    interim_->reason(msg.reason());
    for (const auto& field : msg) interim_->set(field.name_string(), field.value());
    dropHopFields(*interim_, false);
    if (status == 100) return doReadResponseHeader();  // the engine has sent its own 100
    return doWriteInterim();
  }
  interim_.reset();
  bool closeDelimited = !res_->is_done() && !res_->chunked() && !res_->content_length();
  upstreamKeepAlive_ = msg.keep_alive() && !closeDelimited;
  if (closeDelimited) clientKeepAlive_ = false;  // the body's end can only be shown by closing
  dropHopFields(msg, false);
  msg.version(11);
  msg.keep_alive(clientKeepAlive_);
  wantBody_ = ctx_->wantsBody(route_.url);
  over_ = false;
  kept_.clear();
  if (!res_->is_done() && res_->content_length()) expectBody(*res_->content_length());
  doWriteResponseHeader();
}

template <class Stream>
void HttpRelay<Stream>::finishExchange() {
  if (!over_) {
    std::string body;
    BudgetShare share;
    if (wantBody_) body = kept_.take(share);
    ctx_->deliver("recv", route_.url, std::move(body), std::move(share),
                  wantBody_ ? sv((*out_)[http::field::content_encoding]) : std::string_view());
  }
  stopWatching();
  over_ = false;
  kept_.clear();
  if (rawRead_) {
    // The origin's connection is used again only if nothing of it is left over here: records
    // read ahead, or more than the body's length, mean the stream could not go on from here.
    bool clean = upBuffer_.size() == 0 && opener_ && opener_->buffered() == 0;
    if constexpr (tls) clean = clean && upstream_ && SSL_pending(upstream_->native_handle()) == 0;
    if (!clean) upstreamKeepAlive_ = false;
    rawRead_ = false;
  }
  opener_.reset();
  // Bytes beyond the response's framing would become the next response: the connection ends.
  if (upBuffer_.size() > 0) upstreamKeepAlive_ = false;
  if constexpr (tls) {
    if (upstream_ && SSL_pending(upstream_->native_handle()) > 0) upstreamKeepAlive_ = false;
  }
  if (!upstreamKeepAlive_) closeUpstream();
  else if (upstream_ && upstreamAway_ && !moveUpstream(home_)) closeUpstream();
  bigPieces_.reset();
  for (auto& sealer : sealers_) sealer.reset();
  if (!clientKeepAlive_) return doClose();
  doReadHeader();
}

}  // namespace capture

#define FETCHORA_RELAY_RESPONSE_MEMBERS(S) \
  template void HttpRelay<S>::doReadResponseHeader(); \
  template void HttpRelay<S>::onReadResponseHeader(beast::error_code ec, std::size_t length); \
  template void HttpRelay<S>::finishExchange();
