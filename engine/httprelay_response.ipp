// The relay's members for the response head as it comes from the origin, and the end of an exchange.
// Defined once for both stream types; httprelay_plain.cpp and httprelay_tls.cpp instantiate them.

#include "engine/httprelay_impl.h"

namespace engine {

using namespace relay;

template <class Stream>
void HttpRelay<Stream>::doReadResponseHeader(bool timed) {
  // Room for a whole read up front (see readHead).
  upBuffer_.reserve(chunkSize);
  res_.emplace();
  res_->header_limit(headerLimit);
  res_->body_limit(std::numeric_limits<std::uint64_t>::max());
  res_->on_chunk_header(resChunkCheck_);
  chunkSeen_ = false;
  if (rq_.isHead) res_->skip(true);
  if (timed) beast::get_lowest_layer(*upstream_).expires_after(ctx_->options.transferTimeout);
  else beast::get_lowest_layer(*upstream_).expires_never();
  headPending_ = true;
  readHead(false);
}

template <class Stream>
void HttpRelay<Stream>::onHeadWhileUploading(beast::error_code ec, std::size_t length) {
  if (ec) {
    // Taken up once the upload has ended (or failed) too.
    rq_.headError = ec;
    return;
  }
  std::string_view head(static_cast<const char*>(upBuffer_.data().data()), length);
  std::size_t start = head.find_first_not_of("\r\n");
  bool interim = start != std::string_view::npos && head.size() > start + 9 && head[start + 9] == '1' &&
                 !(rq_.websocket && head.substr(start + 9, 3) == "101");
  if (interim) {
    // 100 Continue and other interim answers during the upload are dropped: the client has had
    // its 100 (the origin's or the engine's), and its connection is busy with the body.
    upBuffer_.consume(length);
    return doReadResponseHeader(false);
  }
  rq_.earlyHead = true;
  rq_.earlyLength = length;
  // Whichever step of the upload is in flight ends now and hands over to the answer.
  beast::error_code ignored;
  beast::get_lowest_layer(client_).socket().cancel(ignored);
  beast::get_lowest_layer(*upstream_).socket().cancel(ignored);
}

template <class Stream>
void HttpRelay<Stream>::onReadResponseHeader(beast::error_code ec, std::size_t length) {
  headPending_ = false;
  if (abandonHead_) {
    abandonHead_ = false;
    upstream_.reset();
    return;
  }
  if (rq_.uploading) return onHeadWhileUploading(ec, length);
  bool awaited = rq_.awaitingContinue;
  if (awaited) stopAwaitingContinue();
  if (headWait_) headWait_->cancel();
  if (rq_.headTimedOut) ec = beast::error::timeout;
  if (ec) return onResponseHeadFailed(ec);
  if (parseHead(false, length)) {
    // Framing that another reader could take differently: nothing of it reaches the client, and
    // the origin's connection, whose next bytes could be anything, ends.
    closeUpstream();
    return refuse(502, rq_.route.host + " sent an ambiguous response");
  }
  std::string().swap(rq_.resendBody);
  rq_.resendShare.release();
  rq_.resendHeld = false;
  unsigned status = res_->get().result_int();
  if (status == 101 && rq_.websocket) return startWebSocketTunnel();
  if (status == 100 && awaited) {
    // The origin wants the body: the client hears so, and the upload begins, the answer read
    // meanwhile.
    rq_.uploading = true;
    doReadResponseHeader(false);
    return doContinue();
  }
  if (status >= 100 && status < 200) return onInterimHead(status, awaited);
  onFinalHead(awaited);
}

template <class Stream>
void HttpRelay<Stream>::onResponseHeadFailed(beast::error_code ec) {
  // An origin may drop a kept-alive connection just as a request arrives: when nothing of an
  // answer came, one fresh try is safe for an idempotent request whose body can go again.
  bool closedUnanswered = !interim_ && upBuffer_.size() == 0 &&
                          (ec == http::error::end_of_stream || ec == asio::error::eof ||
                           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                           ec == asio::ssl::error::stream_truncated);
  if (closedUnanswered && mayRetry()) {
    rq_.retried = true;
    rq_.resending = rq_.resendHeld;
    return doDial();
  }
  if (closedUnanswered) return upstreamClosed();
  closeUpstream();
  refuse(502, rq_.route.host + ": " + (ec == beast::error::timeout ? "no answer in time" : ec.message()));
}

template <class Stream>
void HttpRelay<Stream>::onInterimHead(unsigned status, bool awaited) {
  // Interim answers are for HTTP/1.1 clients only (RFC 9110 section 15.2).
  if (rq_.clientHttp10) return awaited ? awaitContinue() : doReadResponseHeader();
  // Another interim answer (103) goes on; the wait for the origin's word starts again after it.
  rq_.awaitingContinue = awaited;
  auto& msg = res_->get();
  interim_.emplace();
  interim_->result(status);
  interim_->reason(msg.reason());
  for (const auto& field : msg) interim_->set(field.name_string(), field.value());
  dropHopFields(*interim_, false);
  // An interim answer has no body, whatever framing lines it came with.
  interim_->erase(http::field::transfer_encoding);
  interim_->erase(http::field::content_length);
  if (status == 100) return doReadResponseHeader();  // the engine has sent its own 100
  doWriteInterim();
}

template <class Stream>
void HttpRelay<Stream>::onFinalHead(bool awaited) {
  auto& msg = res_->get();
  unsigned status = msg.result_int();
  interim_.reset();
  // A final answer before the body was asked for: the body never goes (the client is told to
  // stop by the close, RFC 9110 section 10.1.1), and the origin, which may still wait for it, is
  // let go.
  rq_.bodyUnsent = awaited;
  upstreamHttp10_ = msg.version() == 10;
  // HEAD, 204 and 304 answers end with their head (RFC 9112 section 6.3); the parser knows
  // that, and nothing of a body goes to the client either.
  noBody_ = rq_.isHead || status == 204 || status == 304;
  bool closeDelimited = !res_->is_done() && !res_->chunked() && !res_->content_length();
  upstreamKeepAlive_ = msg.keep_alive() && !closeDelimited;
  if (closeDelimited) clientKeepAlive_ = false;  // the body's end can only be shown by closing
  // An HTTP/1.0 client reads no chunks: a body of unknown length goes to it ended by the close.
  if (rq_.clientHttp10 && !noBody_ && res_->chunked()) clientKeepAlive_ = false;
  if (rq_.bodyUnsent) {
    upstreamKeepAlive_ = false;
    clientKeepAlive_ = false;
    rq_.linger = true;
  }
  dropHopFields(msg, false);
  msg.version(11);
  msg.keep_alive(clientKeepAlive_);
  wantBody_ = ctx_->wantsBody(rq_.route.url);
  over_ = false;
  kept_.clear();
  if (!res_->is_done() && res_->content_length()) expectBody(*res_->content_length());
  // A chunked body's first line is read before the head goes on, so that a line past its limit
  // (or one never ended) can still be answered with a 502.
  if (!res_->is_done() && res_->chunked()) return readFirstChunkLine();
  doWriteResponseHeader();
}

template <class Stream>
void HttpRelay<Stream>::readFirstChunkLine() {
  // No room for body bytes: the parser stops right after the line.
  auto& body = res_->get().body();
  body.data = nullptr;
  body.size = 0;
  beast::get_lowest_layer(*upstream_).expires_after(ctx_->options.transferTimeout);
  http::async_read_some(*upstream_, upBuffer_, *res_, resume(&HttpRelay::onFirstChunkLine));
}

template <class Stream>
void HttpRelay<Stream>::onFirstChunkLine(beast::error_code ec) {
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    closeUpstream();
    kept_.clear();
    over_ = true;
    std::string why = framingFault(ec) ? "sent a malformed or overlong chunk line"
                      : ec == beast::error::timeout ? "no answer in time" : ec.message();
    return refuse(502, rq_.route.host + ": " + why);
  }
  if (!res_->is_done() && !chunkSeen_) return readFirstChunkLine();
  doWriteResponseHeader();
}

template <class Stream>
bool HttpRelay<Stream>::moveUpstream(const asio::any_io_executor& to) {
  // A body longer than one piece is read on the helper thread: the origin's socket moves to that
  // thread's context for the rest of the body and back afterwards (TLS state is in the stream and
  // goes along). Only called while no operation on the origin's stream is in flight.
  auto& socket = beast::get_lowest_layer(*upstream_).socket();
  beast::error_code ec;
  auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return false;
  std::remove_reference_t<decltype(socket)> moved(to);
  auto fd = socket.release(ec);
  if (ec) return false;
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  socket = std::move(moved);
  upstreamAway_ = to != home_;
  return true;
}

template <class Stream>
void HttpRelay<Stream>::finishExchange() {
  if (!over_) {
    std::string body;
    BudgetShare share;
    if (wantBody_) body = kept_.take(share);
    ctx_->deliver(Exchange::Kind::Response, rq_.route.url, std::move(body), std::move(share),
                  wantBody_ ? sv((*out_)[http::field::content_encoding]) : std::string_view());
  }
  over_ = false;
  kept_.clear();
  if (!pump_.finish()) upstreamKeepAlive_ = false;
  // Bytes beyond the response's framing would become the next response: the connection ends.
  if (upBuffer_.size() > 0) upstreamKeepAlive_ = false;
  if constexpr (tls) {
    if (upstream_ && SSL_pending(upstream_->native_handle()) > 0) upstreamKeepAlive_ = false;
  }
  if (!upstreamKeepAlive_) closeUpstream();
  else if (upstream_ && upstreamAway_ && !moveUpstream(home_)) closeUpstream();
  upstreamIdleSince_ = std::chrono::steady_clock::now();
  if (!clientKeepAlive_) return doClose();
  doReadHeader();
}

}  // namespace engine
