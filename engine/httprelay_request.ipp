// The relay's members for the request head and its routing, the dial toward the origin and the end of a connection.
// Defined once for both stream types; httprelay_plain.cpp and httprelay_tls.cpp instantiate them.

#include "engine/httprelay_impl.h"

namespace engine {

using namespace relay;

template <class Stream>
HttpRelay<Stream>::HttpRelay(std::shared_ptr<EngineContext> ctx, Stream client,
                             beast::flat_buffer buffer, std::optional<Origin> origin,
                             std::string upstreamName)
    : ctx_(std::move(ctx)),
      client_(std::move(client)),
      buffer_(std::move(buffer)),
      origin_(std::move(origin)),
      upstreamName_(std::move(upstreamName)),
      home_(client_.get_executor()),
      helper_(ctx_->helperFor(home_)),
      rq_(ctx_->budget),
      pump_(*this),
      kept_(ctx_->budget) {
  ctx_->sessionOpened();
  // The read buffers get their room when bytes come (readHead) and for a body (bodyRoom).
  buffer_.max_size(readBufferLimit);
  upBuffer_.max_size(readBufferLimit);
  auto check = [this](std::uint64_t size, beast::string_view extensions, beast::error_code& ec, bool response) {
    // The size's digits (leading zeros too) count against the line's limit with its extensions.
    // They lie in the buffer just before the extensions, the line being parsed from it whole.
    auto& held = response ? upBuffer_ : buffer_;
    const char* begin = static_cast<const char*>(held.data().data());
    const char* at = extensions.data();
    std::size_t digits = 0;
    while (at > begin && at <= begin + held.size() && std::isxdigit(static_cast<unsigned char>(at[-1]))) {
      --at;
      ++digits;
    }
    checkChunkLine(size, extensions, ec);
    if (digits + extensions.size() > chunkLineLimit) ec = http::error::bad_chunk_extension;
    if (response) chunkSeen_ = true;
    else rq_.chunkSeen = true;
  };
  reqChunkCheck_ = [check](std::uint64_t size, beast::string_view ext, beast::error_code& ec) {
    check(size, ext, ec, false);
  };
  resChunkCheck_ = [check](std::uint64_t size, beast::string_view ext, beast::error_code& ec) {
    check(size, ext, ec, true);
  };
}

template <class Stream>
HttpRelay<Stream>::~HttpRelay() {
  ctx_->sessionClosed();
}

template <class Stream>
void HttpRelay<Stream>::run() {
  doReadHeader();
}

template <class Stream>
char* HttpRelay<Stream>::requestPiece() {
  if (!reqBuf_) reqBuf_ = std::make_unique_for_overwrite<char[]>(chunkSize);
  return reqBuf_.get();
}

template <class Stream>
void HttpRelay<Stream>::goIdle() {
  // Between requests nothing is read into the pieces, and an empty read buffer need not keep
  // its room (the origin's, only while no read of it is still in flight).
  reqBuf_.reset();
  pump_.idle();
  std::string().swap(upHead_);
  std::string().swap(downHead_);
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  if (upBuffer_.size() == 0 && !headPending_) upBuffer_.shrink_to_fit();
}

template <class Stream>
void HttpRelay<Stream>::doReadHeader() {
  req_.emplace();
  req_->header_limit(headerLimit);
  // Uploads stream through whatever their size. (Boost 1.74 treats "no limit" as zero, so the
  // largest value stands for it.)
  req_->body_limit(std::numeric_limits<std::uint64_t>::max());
  req_->on_chunk_header(reqChunkCheck_);
  reqSr_.reset();
  res_.reset();
  resSr_.reset();
  out_.reset();
  interim_.reset();
  rq_ = Request(ctx_->budget);
  goIdle();
  beast::get_lowest_layer(client_).expires_after(firstRequest_ ? ctx_->options.headerTimeout
                                                               : ctx_->options.idleTimeout);
  readHead(true);
}

template <class Stream>
void HttpRelay<Stream>::readHead(bool fromClient) {
  // A head is read whole before any of it is parsed, so that its framing can be judged from the
  // bytes as they came (folded lines, repeated fields) rather than from a parser's view of them.
  auto& buffer = fromClient ? buffer_ : upBuffer_;
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::size_t end = headEnd(data);
  if (end == 0 && (buffer.size() >= headerLimit || !couldBeHead(data))) end = std::size_t(-1);
  if (end != 0) {
    beast::error_code ec = end == std::size_t(-1) ? http::error::header_limit : beast::error_code{};
    if (end == std::size_t(-1)) end = 0;
    return fromClient ? onReadHeader(ec, end) : onReadResponseHeader(ec, end);
  }
  Stream& stream = fromClient ? client_ : *upstream_;
  // During an upload the answer's read has no timeout (the upload's writes have theirs).
  if (!fromClient && rq_.uploading) beast::get_lowest_layer(stream).expires_never();
  // A request head is small: its first read takes little room; an answer's head comes with the
  // start of its body.
  std::size_t room = fromClient && buffer.capacity() < headRead ? headRead : chunkSize;
  stream.async_read_some(buffer.prepare(std::min(room, buffer.max_size() - buffer.size())),
                         [self = this->shared_from_this(), fromClient](beast::error_code ec, std::size_t n) {
                           (fromClient ? self->buffer_ : self->upBuffer_).commit(n);
                           if (!ec) return self->readHead(fromClient);
                           if (fromClient) self->onReadHeader(ec, 0);
                           else self->onReadResponseHeader(ec, 0);
                         });
}

template <class Stream>
const char* HttpRelay<Stream>::parseHead(bool fromClient, std::size_t length) {
  auto& buffer = fromClient ? buffer_ : upBuffer_;
  std::string head(static_cast<const char*>(buffer.data().data()), length);
  buffer.consume(length);
  return fromClient ? parseJudgedHead(head, true, *req_) : parseJudgedHead(head, false, *res_);
}

template <class Stream>
void HttpRelay<Stream>::onReadHeader(beast::error_code ec, std::size_t length) {
  if (ec) {
    if (ordinaryEnd(ec)) return fail(ec, "read request");
    return refuse(400, "request head: " + ec.message());
  }
  if (const char* why = parseHead(true, length)) return refuse(400, std::string("request head: ") + why);
  firstRequest_ = false;
  auto& msg = req_->get();
  clientKeepAlive_ = msg.keep_alive();
  // An HTTP/1.1 request names its host, whatever form its target has (RFC 9112 section 3.2); a
  // CONNECT names it in its target.
  if (msg.version() >= 11 && msg.method() != http::verb::connect && msg.find(http::field::host) == msg.end())
    return refuse(400, "HTTP/1.1 request without Host");
  RequestRoute route = routeRequest(sv(msg.method_string()), sv(msg.target()), ctx_->port,
                                    origin_ ? &*origin_ : nullptr);
  switch (route.kind) {
    case RequestRoute::Kind::Bad:
      return refuse(400, "request target not relayed");
    case RequestRoute::Kind::Connect:
      return handOverConnect(route);
    case RequestRoute::Kind::CertificatePage:
    case RequestRoute::Kind::CertificateFile:
    case RequestRoute::Kind::NotFound: {
      // Asked for directly, the engine answers only to its own name: a page whose name was
      // rebound to 127.0.0.1 must not read it.
      bool direct = !msg.target().empty() && msg.target().front() == '/';
      if (direct && !isEngineHost(sv(msg[http::field::host]), ctx_->port))
        return refuse(400, "request for the engine under another name");
      return serveLocal(route);
    }
    case RequestRoute::Kind::Forward: {
      // In a decrypted tunnel an origin-form request names its host only in the Host field; one
      // naming another host than the tunnel's is refused rather than sent to the tunnel's host.
      bool originForm = !msg.target().empty() && msg.target().front() == '/';
      auto host = msg.find(http::field::host);
      if (origin_ && originForm && host != msg.end() && !hostNamesOrigin(sv(host->value()), *origin_))
        return refuse(400, "Host names another host than the tunnel's");
      return prepareForward(route);
    }
  }
}

template <class Stream>
void HttpRelay<Stream>::serveLocal(const RequestRoute& route) {
  bool close = !req_->is_done();  // a body we will not read leaves the stream unusable
  switch (route.kind) {
    case RequestRoute::Kind::CertificatePage:
      return reply(200, "text/html; charset=utf-8", certificatePage(), close);
    case RequestRoute::Kind::CertificateFile:
      return reply(200, "application/x-x509-ca-cert", ctx_->certs.rootPem(), close,
                   "attachment; filename=\"fetchora-root.crt\"");
    default:
      return reply(404, "text/plain", "Not found\n", close);
  }
}

template <class Stream>
void HttpRelay<Stream>::handOverConnect(const RequestRoute& route) {
  if constexpr (tls) {
    refuse(400, "CONNECT inside a decrypted tunnel");
  } else {
    auto data = buffer_.data();
    std::string pending(static_cast<const char*>(data.data()), data.size());
    closeUpstream();
    std::make_shared<ConnectSession>(ctx_, std::move(client_), std::move(pending), route.host,
                                     route.port)
        ->run();
  }
}

template <class Stream>
void HttpRelay<Stream>::prepareForward(const RequestRoute& route) {
  auto& msg = req_->get();
  rq_.route = route;
  rq_.isHead = msg.method() == http::verb::head;
  rq_.clientHttp10 = msg.version() == 10;
  wantBody_ = ctx_->wantsBody(rq_.route.url);
  over_ = false;
  kept_.clear();
  if (!req_->is_done() && req_->content_length()) expectBody(*req_->content_length());

  // A plain request to an upstream proxy names its origin in the target.
  ForwardedRequest forwarded = rewriteForOrigin(msg, rq_.route, tls, Dialer::viaProxy(*ctx_));
  rq_.websocket = forwarded.websocket;
  // An HTTP/1.0 client knows no 100 Continue and its Expect means nothing (RFC 9110 section
  // 10.1.1): it sends its body anyway. An HTTP/1.1 client's expectation other than 100-continue
  // is one no hop here can meet.
  rq_.expectContinue = forwarded.expectContinue && !rq_.clientHttp10;
  if (forwarded.otherExpectation && !rq_.clientHttp10) return refuse(417, "expectation not met");
  rq_.hasBody = !req_->is_done();
  auto method = msg.method();
  rq_.idempotent = method == http::verb::get || method == http::verb::head || method == http::verb::options ||
                   method == http::verb::trace || method == http::verb::put || method == http::verb::delete_;
  // A client that waits for 100 Continue sends no chunk line before it.
  if (rq_.hasBody && req_->chunked() && !rq_.expectContinue) return readFirstRequestChunkLine();
  sendUpstream();
}

template <class Stream>
void HttpRelay<Stream>::readFirstRequestChunkLine() {
  buffer_.reserve(chunkSize);
  // No room for body bytes: the parser stops right after the line.
  auto& body = req_->get().body();
  body.data = nullptr;
  body.size = 0;
  beast::get_lowest_layer(client_).expires_after(ctx_->options.transferTimeout);
  http::async_read_some(client_, buffer_, *req_, resume(&HttpRelay::onFirstRequestChunkLine));
}

template <class Stream>
void HttpRelay<Stream>::onFirstRequestChunkLine(beast::error_code ec) {
  if (ec == http::error::need_buffer) ec = {};
  if (ec && framingFault(ec)) {
    // What the client still sends is read off, so that the answer is not lost to a reset.
    rq_.linger = true;
    kept_.clear();
    over_ = true;
    return refuse(400, "malformed or overlong chunk line in a request");
  }
  if (ec) return fail(ec, "read request chunk line");
  if (!req_->is_done() && !rq_.chunkSeen) return readFirstRequestChunkLine();
  sendUpstream();
}

template <class Stream>
void HttpRelay<Stream>::sendUpstream() {
  std::string key = rq_.route.host + ":" + std::to_string(rq_.route.port);
  // An origin closes idle connections when it likes; one idle for a second or less is unlikely to
  // be closing just now, which matters for a request that cannot be sent twice.
  bool fresh = rq_.idempotent || std::chrono::steady_clock::now() - upstreamIdleSince_ <= freshIdle;
  if (upstream_ && upstreamKey_ == key && fresh && upstreamIdle()) {
    reused_ = true;
    return doWriteRequestHeader();
  }
  doDial();
}

template <class Stream>
bool HttpRelay<Stream>::upstreamIdle() {
  // A kept connection is used again only while the origin has sent nothing since its last
  // response: anything it sent now would be taken for the next answer.
  auto& socket = beast::get_lowest_layer(*upstream_).socket();
  if (!socket.is_open() || upBuffer_.size() > 0) return false;
  // One look tells both: a byte waiting, or the origin's FIN (it closed the idle connection)
  // already here, and the connection is not asked again.
  char probe;
  ssize_t peeked = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
  if constexpr (tls) {
    if (SSL_pending(upstream_->native_handle()) > 0) return false;
  }
  return true;
}

template <class Stream>
bool HttpRelay<Stream>::mayRetry() const {
  return reused_ && !rq_.retried && rq_.idempotent && (!rq_.hasBody || rq_.resendHeld);
}

template <class Stream>
void HttpRelay<Stream>::upstreamClosed() {
  // The origin may have acted on the request already; only the client (or its user) may decide to
  // send it again.
  closeUpstream();
  refuse(502, rq_.route.host + ": upstream closed the connection");
}

template <class Stream>
void HttpRelay<Stream>::doDial() {
  closeUpstream();
  reused_ = false;
  upstreamKey_ = rq_.route.host + ":" + std::to_string(rq_.route.port);
  Dialer::dial(ctx_, client_.get_executor(), rq_.route.host, rq_.route.port,
               [self = this->shared_from_this()](beast::error_code ec, beast::tcp_stream stream) {
                 self->onDial(ec, std::move(stream));
               },
               tls || rq_.websocket ? Dialer::Use::Tunnel : Dialer::Use::PlainRequests);
}

template <class Stream>
void HttpRelay<Stream>::onDial(beast::error_code ec, beast::tcp_stream stream) {
  if (ec) {
    return refuse(502, "cannot reach " + rq_.route.host + ": " + ec.message(), true);
  }
  upBuffer_.consume(upBuffer_.size());
  upstreamHttp10_ = false;
  if constexpr (tls) {
    upstream_.emplace(std::move(stream), ctx_->upstreamTls);
    SSL* ssl = upstream_->native_handle();
    std::string name = upstreamName_.empty() ? rq_.route.host : upstreamName_;
    std::string bare = name;
    if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    beast::error_code literalEc;
    asio::ip::make_address(bare, literalEc);
    if (literalEc) {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      SSL_set1_host(ssl, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str());
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    beast::get_lowest_layer(*upstream_).expires_after(ctx_->options.connectTimeout);
    upstream_->async_handshake(asio::ssl::stream_base::client, resume(&HttpRelay::onUpstreamHandshake));
  } else {
    upstream_.emplace(std::move(stream));
    doWriteRequestHeader();
  }
}

template <class Stream>
void HttpRelay<Stream>::onUpstreamHandshake(beast::error_code ec) {
  if (ec) {
    closeUpstream();
    std::string why = ec.category() == asio::error::get_ssl_category() &&
                              ERR_GET_REASON(ec.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED
                          ? "its certificate is not trusted"
                          : ec.message();
    return refuse(502, "TLS with " + rq_.route.host + " failed: " + why, true);
  }
  doWriteRequestHeader();
}

template <class Stream>
void HttpRelay<Stream>::expectBody(std::uint64_t length) {
  // A wanted body of known length takes its room from the budget at once: held whole, or, when
  // the budget has no room for it, not held at all.
  if (!wantBody_ || over_ || length == 0) return;
  if (length > ctx_->options.bodyCap) {
    over_ = true;
    return;
  }
  if (!kept_.expect(static_cast<std::size_t>(length))) {
    over_ = true;
    ctx_->dropped();
  }
}

template <class Stream>
void HttpRelay<Stream>::keep(const char* data, std::size_t n) {
  if (!wantBody_ || over_) return;
  if (kept_.size() + n > ctx_->options.bodyCap) {
    // Past the cap nothing of this exchange is delivered, so nothing more is held either.
    over_ = true;
    kept_.clear();
    return;
  }
  if (!kept_.append(data, n)) {
    // The bodies held and queued together would pass the engine's budget: this one streams on
    // unheld, and its exchange counts as dropped.
    over_ = true;
    kept_.clear();
    ctx_->dropped();
  }
}

template <class Stream>
void HttpRelay<Stream>::closeUpstream() {
  if (upstream_) beast::get_lowest_layer(*upstream_).close();
  // A read of the answer still in flight ends with an error and finds its answer abandoned; the
  // stream stays until then.
  if (headPending_) {
    abandonHead_ = true;
    return;
  }
  upstream_.reset();
  upstreamAway_ = false;
}

template <class Stream>
void HttpRelay<Stream>::fail(beast::error_code ec, const char* what) {
  logFailure(ec, what);
  // Whatever ended this connection (a peer gone, a timeout, a broken stream), only this
  // connection's two sockets close; the engine and its other connections go on.
  closeUpstream();
  if (closed_) return;
  closed_ = true;
  beast::get_lowest_layer(client_).close();
}

template <class Stream>
void HttpRelay<Stream>::doClose() {
  closeUpstream();
  if (closed_) return;
  if (rq_.linger) return lingerThenClose();
  closed_ = true;
  beast::error_code ec;
  if constexpr (tls) {
    beast::get_lowest_layer(client_).expires_after(std::chrono::seconds(2));
    client_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
      beast::get_lowest_layer(self->client_).close();
    });
  } else {
    client_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    client_.close();
  }
}

template <class Stream>
void HttpRelay<Stream>::lingerThenClose() {
  // The answer came before the upload's end: the client may still be sending. Closing now would
  // reset the connection and could take the answer with it, so what it sends is read and dropped
  // until it stops (or for two seconds), and only then is the connection closed.
  rq_.linger = false;
  closed_ = true;
  if constexpr (!tls) {
    beast::error_code ec;
    client_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  beast::get_lowest_layer(client_).expires_after(std::chrono::seconds(2));
  drainClient();
}

template <class Stream>
void HttpRelay<Stream>::drainClient() {
  client_.async_read_some(asio::buffer(requestPiece(), chunkSize),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            if (!ec) return self->drainClient();
                            beast::get_lowest_layer(self->client_).close();
                          });
}

}  // namespace engine
