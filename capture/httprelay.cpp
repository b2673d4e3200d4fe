#include "capture/httprelay.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "capture/bodydecoder.h"
#include "capture/certstore.h"
#include "capture/connectsession.h"
#include "capture/dialer.h"
#include "capture/enginecontext.h"
#include "capture/tunnel.h"

namespace capture {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t headerLimit = 64 * 1024;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool hasToken(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(start, comma - start);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (item.size() == token.size()) {
      bool same = true;
      for (std::size_t i = 0; i < item.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(item[i])) == token[i];
      if (same) return true;
    }
    start = comma + 1;
  }
  return false;
}

// Fields that describe one hop, not the message, do not travel on (RFC 9110 section 7.6.1).
template <class Fields>
void dropHopFields(Fields& fields, bool keepUpgrade) {
  std::string connection(sv(fields[http::field::connection]));
  std::vector<std::string> named;
  std::size_t start = 0;
  while (start <= connection.size()) {
    std::size_t comma = connection.find(',', start);
    if (comma == std::string::npos) comma = connection.size();
    std::string item = connection.substr(start, comma - start);
    std::string clean;
    for (char c : item)
      if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
    if (!clean.empty()) named.push_back(clean);
    start = comma + 1;
  }
  for (const std::string& name : named) {
    if (keepUpgrade && hasToken(name, "upgrade")) continue;
    // The framing fields stay whatever a Connection line says; the relay depends on them.
    if (hasToken(name, "transfer-encoding") || hasToken(name, "content-length")) continue;
    fields.erase(name);
  }
  fields.erase(http::field::connection);
  fields.erase(http::field::keep_alive);
  fields.erase(http::field::proxy_connection);
  fields.erase(http::field::proxy_authorization);
  fields.erase(http::field::proxy_authenticate);
  fields.erase(http::field::te);
  if (!keepUpgrade) fields.erase(http::field::upgrade);
}

std::string certificatePage() {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Fetchora</title></head>\n"
         "<body>\n<h1>Fetchora capture engine</h1>\n"
         "<p><a href=\"" + std::string(certificateFilePath) +
         "\" download>FiddlerRoot certificate</a></p>\n"
         "<p>To trust it on Linux: <code>sudo cp fetchora-root.crt "
         "/usr/local/share/ca-certificates/ &amp;&amp; sudo update-ca-certificates</code>; "
         "browsers with their own store (Firefox, Chromium) import it under Settings, "
         "Certificates, Authorities.</p>\n</body></html>\n";
}

bool benign(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted;
}

}  // namespace

template <class Stream>
HttpRelay<Stream>::HttpRelay(std::shared_ptr<EngineContext> ctx, Stream client,
                             beast::flat_buffer buffer, std::optional<Origin> origin,
                             std::string upstreamName)
    : ctx_(std::move(ctx)),
      client_(std::move(client)),
      buffer_(std::move(buffer)),
      origin_(std::move(origin)),
      upstreamName_(std::move(upstreamName)) {
  home_ = client_.get_executor();
  helper_ = ctx_->helperFor(home_);
  // Room for a whole read up front: Beast reads no more than the buffer's free capacity.
  buffer_.reserve(chunkSize);
  upBuffer_.reserve(chunkSize);
}

template <class Stream>
void HttpRelay<Stream>::run() {
  doReadHeader();
}

template <class Stream>
void HttpRelay<Stream>::doReadHeader() {
  req_.emplace();
  req_->header_limit(headerLimit);
  // Uploads stream through whatever their size. (Boost 1.74 treats "no limit" as zero, so the
  // largest value stands for it.)
  req_->body_limit(std::numeric_limits<std::uint64_t>::max());
  reqSr_.reset();
  res_.reset();
  resSr_.reset();
  out_.reset();
  interim_.reset();
  isHead_ = false;
  websocket_ = false;
  beast::get_lowest_layer(client_).expires_after(firstRequest_ ? ctx_->options.headerTimeout
                                                               : ctx_->options.idleTimeout);
  http::async_read_header(client_, buffer_, *req_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            self->onReadHeader(ec);
                          });
}

template <class Stream>
void HttpRelay<Stream>::onReadHeader(beast::error_code ec) {
  if (ec) {
    if (benign(ec)) return fail(ec, "read request");
    clientKeepAlive_ = false;
    return reply(400, "text/plain", "Bad request\n", true);
  }
  firstRequest_ = false;
  auto& msg = req_->get();
  clientKeepAlive_ = msg.keep_alive();
  RequestRoute route = routeRequest(sv(msg.method_string()), sv(msg.target()), ctx_->port,
                                    origin_ ? &*origin_ : nullptr);
  switch (route.kind) {
    case RequestRoute::Kind::Bad:
      clientKeepAlive_ = false;
      return reply(400, "text/plain", "Bad request\n", true);
    case RequestRoute::Kind::Connect:
      return handOverConnect(route);
    case RequestRoute::Kind::CertificatePage:
    case RequestRoute::Kind::CertificateFile:
    case RequestRoute::Kind::NotFound:
      return serveLocal(route);
    case RequestRoute::Kind::Forward:
      return prepareForward(route);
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
    clientKeepAlive_ = false;
    reply(400, "text/plain", "Bad request\n", true);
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
  route_ = route;
  isHead_ = msg.method() == http::verb::head;
  websocket_ = hasToken(sv(msg[http::field::connection]), "upgrade") &&
               hasToken(sv(msg[http::field::upgrade]), "websocket");
  // The engine answers 100 itself, so the client's body never waits on an origin that ignores it.
  expectContinue_ = hasToken(sv(msg[http::field::expect]), "100-continue");
  wantBody_ = ctx_->wantsBody(route_.url);
  over_ = false;
  std::string().swap(kept_);

  dropHopFields(msg, websocket_);
  msg.erase(http::field::expect);
  msg.target(route_.target);
  msg.version(11);
  if (websocket_) msg.set(http::field::connection, "Upgrade");
  if (msg.find(http::field::host) == msg.end()) {
    bool defaultPort = route_.port == (tls ? 443 : 80);
    msg.set(http::field::host,
            defaultPort ? route_.host : route_.host + ":" + std::to_string(route_.port));
  }
  retried_ = false;
  std::string key = route_.host + ":" + std::to_string(route_.port);
  if (upstream_ && upstreamKey_ == key && beast::get_lowest_layer(*upstream_).socket().is_open()) {
    reused_ = true;
    return doWriteRequestHeader();
  }
  doDial();
}

template <class Stream>
void HttpRelay<Stream>::doDial() {
  closeUpstream();
  reused_ = false;
  upstreamKey_ = route_.host + ":" + std::to_string(route_.port);
  Dialer::dial(ctx_, client_.get_executor(), route_.host, route_.port,
               [self = this->shared_from_this()](beast::error_code ec, beast::tcp_stream stream) {
                 self->onDial(ec, std::move(stream));
               });
}

template <class Stream>
void HttpRelay<Stream>::onDial(beast::error_code ec, beast::tcp_stream stream) {
  if (ec) {
    return reply(502, "text/plain", "Fetchora: cannot reach " + route_.host + ": " + ec.message() + "\n",
                 !req_->is_done());
  }
  upBuffer_.consume(upBuffer_.size());
  upBuffer_.reserve(chunkSize);
  if constexpr (tls) {
    upstream_.emplace(std::move(stream), ctx_->upstreamTls);
    SSL* ssl = upstream_->native_handle();
    std::string name = upstreamName_.empty() ? route_.host : upstreamName_;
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
    upstream_->async_handshake(asio::ssl::stream_base::client,
                               [self = this->shared_from_this()](beast::error_code e) {
                                 self->onUpstreamHandshake(e);
                               });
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
    return reply(502, "text/plain", "Fetchora: TLS with " + route_.host + " failed: " + why + "\n",
                 !req_->is_done());
  }
  doWriteRequestHeader();
}

template <class Stream>
void HttpRelay<Stream>::doWriteRequestHeader() {
  reqSr_.emplace(req_->get());
  beast::get_lowest_layer(*upstream_).expires_after(ctx_->options.transferTimeout);
  http::async_write_header(*upstream_, *reqSr_,
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onWriteRequestHeader(ec);
                           });
}

template <class Stream>
void HttpRelay<Stream>::onWriteRequestHeader(beast::error_code ec) {
  if (ec) {
    if (reused_ && !retried_ && req_->is_done()) {
      retried_ = true;
      return doDial();
    }
    closeUpstream();
    return reply(502, "text/plain", "Fetchora: " + route_.host + " closed the connection\n", true);
  }
  if (expectContinue_ && !req_->is_done()) return doContinue();
  doRequestBodyStep();
}

template <class Stream>
void HttpRelay<Stream>::doContinue() {
  static const char text[] = "HTTP/1.1 100 Continue\r\n\r\n";
  beast::get_lowest_layer(client_).expires_after(ctx_->options.transferTimeout);
  asio::async_write(client_, asio::buffer(text, sizeof text - 1),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->onContinue(ec);
                    });
}

template <class Stream>
void HttpRelay<Stream>::onContinue(beast::error_code ec) {
  if (ec) return fail(ec, "write continue");
  doRequestBodyStep();
}

template <class Stream>
void HttpRelay<Stream>::doRequestBodyStep() {
  auto& body = req_->get().body();
  if (req_->is_done()) {
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    return doWriteRequestBody();
  }
  body.data = reqBuf_.data();
  body.size = reqBuf_.size();
  beast::get_lowest_layer(client_).expires_after(ctx_->options.transferTimeout);
  http::async_read(client_, buffer_, *req_,
                   [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                     self->onReadRequestBody(ec);
                   });
}

template <class Stream>
void HttpRelay<Stream>::onReadRequestBody(beast::error_code ec) {
  if (ec == http::error::need_buffer) ec = {};
  if (ec) return fail(ec, "read request body");
  auto& body = req_->get().body();
  std::size_t n = reqBuf_.size() - body.size;
  keep(reqBuf_.data(), n);
  body.data = reqBuf_.data();
  body.size = n;
  body.more = !req_->is_done();
  doWriteRequestBody();
}

template <class Stream>
void HttpRelay<Stream>::doWriteRequestBody() {
  beast::get_lowest_layer(*upstream_).expires_after(ctx_->options.transferTimeout);
  http::async_write(*upstream_, *reqSr_,
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->onWriteRequestBody(ec);
                    });
}

template <class Stream>
void HttpRelay<Stream>::onWriteRequestBody(beast::error_code ec) {
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    closeUpstream();
    clientKeepAlive_ = false;
    return reply(502, "text/plain", "Fetchora: " + route_.host + " closed the connection\n", true);
  }
  if (!reqSr_->is_done()) return doRequestBodyStep();
  if (!over_) {
    std::string body;
    if (wantBody_) {
      auto decoded = decodeBody(sv(req_->get()[http::field::content_encoding]), std::move(kept_),
                                ctx_->options.bodyCap);
      if (decoded) body = std::move(*decoded);
      else over_ = true;
    }
    if (!over_) ctx_->deliver("send", route_.url, std::move(body));
  }
  over_ = false;
  std::string().swap(kept_);
  doReadResponseHeader();
}

template <class Stream>
void HttpRelay<Stream>::doReadResponseHeader() {
  res_.emplace();
  res_->header_limit(headerLimit);
  res_->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (isHead_) res_->skip(true);
  beast::get_lowest_layer(*upstream_).expires_after(ctx_->options.transferTimeout);
  http::async_read_header(*upstream_, upBuffer_, *res_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            self->onReadResponseHeader(ec);
                          });
}

template <class Stream>
void HttpRelay<Stream>::onReadResponseHeader(beast::error_code ec) {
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
  doWriteResponseHeader();
}

template <class Stream>
void HttpRelay<Stream>::doWriteInterim() {
  beast::get_lowest_layer(client_).expires_after(ctx_->options.transferTimeout);
  http::async_write(client_, *interim_,
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->onWriteInterim(ec);
                    });
}

template <class Stream>
void HttpRelay<Stream>::onWriteInterim(beast::error_code ec) {
  if (ec) return fail(ec, "write interim response");
  doReadResponseHeader();
}

template <class Stream>
void HttpRelay<Stream>::doWriteResponseHeader() {
  out_.emplace(res_->get().base());
  resSr_.emplace(*out_);
  beast::get_lowest_layer(client_).expires_after(ctx_->options.transferTimeout);
  http::async_write_header(client_, *resSr_,
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onWriteResponseHeader(ec);
                           });
}

template <class Stream>
void HttpRelay<Stream>::onWriteResponseHeader(beast::error_code ec) {
  if (ec) return fail(ec, "write response header");
  startResponseBody();
}

template <class Stream>
void HttpRelay<Stream>::startResponseBody() {
  ready_.reset();
  fillPiece_ = 0;
  pieceBusy_[0] = pieceBusy_[1] = false;
  resReading_ = resWriting_ = resAborted_ = streamWriting_ = false;
  rawRead_ = false;
  sealedCount_ = sendSlot_ = 0;
  piecesRead_ = 0;
  resReadDone_ = res_->is_done();
  if (resReadDone_) {
    pieceBusy_[0] = true;
    ready_ = Pending{0, nullptr, 0, true};
    fillPiece_ = 1;
  }
  pumpResponseBody();
}

template <class Stream>
void HttpRelay<Stream>::pumpResponseBody() {
  if constexpr (tls) {
    if (watching_ && !out_->chunked()) {
      // Pieces are encrypted as soon as they arrive (two may wait, encrypted, to be sent), so
      // that the origin is read on while the client takes the records. The next read goes
      // first, then what is encrypted already, then the new piece. Nothing is encrypted while the
      // TLS stream itself still writes, as its records must come first.
      std::optional<Pending> piece;
      if (ready_ && !streamWriting_ && sealedCount_ < 2) piece.swap(ready_);
      doReadResponseBody();
      if (!resWriting_ && sealedCount_ > 0) sendSealed();
      if (piece && !sealPiece(*piece)) return abortResponseBody();
      if (!resWriting_ && sealedCount_ > 0) sendSealed();
      return;
    }
  }
  if (!resWriting_ && ready_) {
    Pending piece = *ready_;
    ready_.reset();
    doWriteResponseBody(piece.piece, piece.data, piece.n, piece.last);
  }
  doReadResponseBody();
}

template <class Stream>
void HttpRelay<Stream>::doReadResponseBody() {
  // One piece at most waits to be written; the next read begins once it is on its way.
  if (resReading_ || resReadDone_ || resAborted_ || ready_ || pieceBusy_[fillPiece_]) return;
  pieceBusy_[fillPiece_] = true;
  resReading_ = true;
  if (!upstreamAway_ && piecesRead_ > 0 && helper_ != home_) {
    beast::get_lowest_layer(*upstream_).expires_never();
    if (moveUpstream(helper_)) startWatching();
    else beast::get_lowest_layer(*upstream_).expires_after(ctx_->options.transferTimeout);
  }
  if (upstreamAway_) {
    if (!bigPieces_) bigPieces_ = std::make_unique<char[]>(2 * bigPieceSize);
    readData_ = bigPieces_.get() + fillPiece_ * bigPieceSize;
    readRoom_ = bigPieceSize;
  } else {
    readData_ = resBuf_[fillPiece_].data();
    readRoom_ = chunkSize;
  }
  markReadProgress();
  if constexpr (tls) {
    bool starting = upstreamAway_ && !rawRead_ && !res_->chunked() && res_->content_length_remaining();
    if (starting) {
      rawRead_ = true;
      rawRemaining_ = *res_->content_length_remaining();
    }
    if (rawRead_) {
      rawFilled_ = 0;
      asio::post(helper_, [self = this->shared_from_this(), starting] {
        if (starting) self->startRawRead();
        else self->rawFill();
      });
      return;
    }
  }
  auto& body = res_->get().body();
  body.data = readData_;
  body.size = readRoom_;
  if (!upstreamAway_) {
    beast::get_lowest_layer(*upstream_).expires_after(ctx_->options.transferTimeout);
    http::async_read(*upstream_, upBuffer_, *res_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->onReadResponseBody(ec);
                     });
    return;
  }
  // The read runs wholly on the helper thread; until its end is posted back, only that thread
  // touches the origin's stream, the parser and the piece.
  asio::post(helper_, [self = this->shared_from_this()] { self->helperReadStep(); });
}

template <class Stream>
void HttpRelay<Stream>::helperReadStep() {
  // On the helper thread, one parser step at a time, so that a slow origin shows progress to the
  // watch; the piece is handed over once full, at the body's end, or when nothing more has come.
  http::async_read_some(*upstream_, upBuffer_, *res_,
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          self->onHelperReadStep(ec);
                        });
}

template <class Stream>
void HttpRelay<Stream>::onHelperReadStep(beast::error_code ec) {
  if (ec == http::error::need_buffer) ec = {};
  markReadProgress();
  std::size_t room = res_->get().body().size;
  if (!ec && !res_->is_done() && room > 0) {
    bool empty = room == readRoom_;
    beast::error_code availableEc;
    std::size_t waiting = upBuffer_.size() +
                          beast::get_lowest_layer(*upstream_).socket().available(availableEc);
    if constexpr (tls) waiting += static_cast<std::size_t>(SSL_pending(upstream_->native_handle()));
    if (empty || waiting > 0) return helperReadStep();
  }
  asio::post(home_, [self = this->shared_from_this(), ec] { self->onReadResponseBody(ec); });
}

template <class Stream>
void HttpRelay<Stream>::onReadResponseBody(beast::error_code ec) {
  resReading_ = false;
  if (resAborted_) return;
  if (ec == http::error::need_buffer) ec = {};
  if (ec) return abortResponseBody();  // too late for a 502: the head is out
  auto& body = res_->get().body();
  std::size_t n = readRoom_ - body.size;
  keep(readData_, n);
  ++piecesRead_;
  resReadDone_ = res_->is_done();
  ready_ = Pending{fillPiece_, readData_, n, resReadDone_};
  fillPiece_ ^= 1;
  pumpResponseBody();
}

template <class Stream>
void HttpRelay<Stream>::startRawRead() {
  // On the helper thread. What the TLS stream has read ahead comes first: plaintext still in the
  // parser's buffer, plaintext inside the connection (opened by its next read), and ciphertext
  // handed to the connection but not yet read. (The stream hands over all it reads before it
  // reads again, so it holds nothing of its own.)
  if constexpr (tls) {
    if (!opener_) opener_ = std::make_unique<RecordOpener>();
    opener_->takePending(upstream_->native_handle());
    beast::error_code ec;
    beast::get_lowest_layer(*upstream_).socket().non_blocking(true, ec);
    if (ec) return asio::post(home_, [self = this->shared_from_this(), ec] { self->onRawRead(ec, 0); });
  }
  rawFill();
}

template <class Stream>
void HttpRelay<Stream>::rawFill() {
  // On the helper thread: fills the piece from the body's rest, and hands it over once full, at
  // the body's end, or when the origin has nothing more for the moment.
  if constexpr (tls) {
    auto done = [this](beast::error_code ec) {
      asio::post(home_, [self = this->shared_from_this(), ec, n = rawFilled_] {
        self->onRawRead(ec, n);
      });
    };
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(readRoom_, rawRemaining_));
    if (rawFilled_ < want && upBuffer_.size() > 0) {
      std::size_t take = std::min(want - rawFilled_, upBuffer_.size());
      std::memcpy(readData_ + rawFilled_, upBuffer_.data().data(), take);
      upBuffer_.consume(take);
      rawFilled_ += take;
    }
    auto& socket = beast::get_lowest_layer(*upstream_).socket();
    while (rawFilled_ < want) {
      std::size_t got = 0;
      switch (opener_->open(upstream_->native_handle(), readData_ + rawFilled_, want - rawFilled_, got)) {
        case RecordOpener::Result::Data:
          rawFilled_ += got;
          continue;
        case RecordOpener::Result::Closed:
          return done(asio::error::eof);
        case RecordOpener::Result::Failed:
          return done(asio::ssl::error::unspecified_system_error);
        case RecordOpener::Result::NeedMore:
          break;
      }
      beast::error_code ec;
      std::size_t n = socket.read_some(asio::buffer(opener_->room(bigPieceSize), bigPieceSize), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (rawFilled_ > 0) break;  // what is here goes now; the client need not wait for more
        return socket.async_wait(asio::ip::tcp::socket::wait_read,
                                 [self = this->shared_from_this()](beast::error_code waitEc) {
                                   if (waitEc) {
                                     return asio::post(self->home_, [self, waitEc] {
                                       self->onRawRead(waitEc, 0);
                                     });
                                   }
                                   self->rawFill();
                                 });
      }
      if (ec) return done(ec);
      opener_->received(n);
      markReadProgress();
    }
    done({});
  }
}

template <class Stream>
void HttpRelay<Stream>::onRawRead(beast::error_code ec, std::size_t n) {
  resReading_ = false;
  if (resAborted_) return;
  if (ec) return abortResponseBody();
  rawRemaining_ -= n;
  keep(readData_, n);
  ++piecesRead_;
  resReadDone_ = rawRemaining_ == 0;
  ready_ = Pending{fillPiece_, readData_, n, resReadDone_};
  fillPiece_ ^= 1;
  pumpResponseBody();
}

template <class Stream>
auto HttpRelay<Stream>::restOfWrite() {
  // A completion condition offering all that is left of rawWriteSize_ bytes to each send (Asio's
  // own conditions offer 64 KiB at a time); every send that moves on is progress for the watch.
  return [this](const beast::error_code& ec, std::size_t sent) -> std::size_t {
    if (ec) return 0;
    writeProgress_ = std::chrono::steady_clock::now();
    return rawWriteSize_ - sent;
  };
}

template <class Stream>
void HttpRelay<Stream>::doWriteResponseBody(int piece, char* data, std::size_t n, bool last) {
  resWriting_ = true;
  writingPiece_ = piece;
  auto& body = out_->body();
  body.data = n ? data : nullptr;
  body.size = n;
  body.more = !last;
  writeProgress_ = std::chrono::steady_clock::now();
  if (!watching_) {
    beast::get_lowest_layer(client_).expires_after(ctx_->options.transferTimeout);
  } else {
    switchOffClientTimer();
  }
  if (watching_ && !out_->chunked()) {
    // Without chunks the serializer adds nothing to the body's bytes: from here to the body's end
    // each piece goes out as it is, in one write, and the last one ends the exchange.
    auto done = [self = this->shared_from_this(), last](beast::error_code ec, std::size_t) {
      self->onWriteRawBody(ec, last);
    };
    if (n == 0) return asio::post(home_, [done] { done({}, 0); });
    rawWriteSize_ = n;
    streamWriting_ = true;
    return asio::async_write(client_, asio::buffer(data, n), restOfWrite(), std::move(done));
  }
  streamWriting_ = true;
  http::async_write(client_, *resSr_,
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->onWriteResponseBody(ec);
                    });
}

template <class Stream>
bool HttpRelay<Stream>::sealPiece(const Pending& piece) {
  int slot = (sendSlot_ + sealedCount_) % 2;
  if (!sealers_[slot]) sealers_[slot] = std::make_unique<RecordSealer>();
  sealers_[slot]->clear();
  if constexpr (tls) {
    if (piece.n > 0 && !sealers_[slot]->seal(client_.native_handle(), piece.data, piece.n)) return false;
  }
  sealedLast_[slot] = piece.last;
  ++sealedCount_;
  pieceBusy_[piece.piece] = false;  // encrypted: the next piece can be read into it
  return true;
}

template <class Stream>
void HttpRelay<Stream>::sendSealed() {
  resWriting_ = true;
  writeProgress_ = std::chrono::steady_clock::now();
  switchOffClientTimer();
  const auto& records = sealers_[sendSlot_]->records();
  bool last = sealedLast_[sendSlot_];
  auto done = [self = this->shared_from_this(), last](beast::error_code ec, std::size_t) {
    self->onSealedSent(ec, last);
  };
  if (records.empty()) return asio::post(home_, [done] { done({}, 0); });
  rawWriteSize_ = records.size();
  asio::async_write(beast::get_lowest_layer(client_), asio::buffer(records), restOfWrite(),
                    std::move(done));
}

template <class Stream>
void HttpRelay<Stream>::onSealedSent(beast::error_code ec, bool last) {
  resWriting_ = false;
  --sealedCount_;
  sendSlot_ ^= 1;
  if (resAborted_) return;
  if (ec) return abortResponseBody();
  if (last) return finishExchange();
  pumpResponseBody();
}

template <class Stream>
void HttpRelay<Stream>::onWriteResponseBody(beast::error_code ec) {
  resWriting_ = streamWriting_ = false;
  pieceBusy_[writingPiece_] = false;
  if (resAborted_) return;
  if (ec == http::error::need_buffer) ec = {};
  if (ec) return abortResponseBody();
  if (resSr_->is_done()) return finishExchange();  // the last piece was read before it was written
  pumpResponseBody();
}

template <class Stream>
void HttpRelay<Stream>::onWriteRawBody(beast::error_code ec, bool last) {
  resWriting_ = streamWriting_ = false;
  pieceBusy_[writingPiece_] = false;
  if (resAborted_) return;
  if (ec) return abortResponseBody();
  if (last) return finishExchange();
  pumpResponseBody();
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
void HttpRelay<Stream>::startWatching() {
  if (watching_) return;
  // The client's write timer is switched off by the first write from now on: a write may be in
  // flight here, and Beast leaves the timer of an operation in flight as it is.
  clientTimerOff_ = false;
  watching_ = true;
  watchTransfer();
}

template <class Stream>
void HttpRelay<Stream>::switchOffClientTimer() {
  if (clientTimerOff_) return;
  beast::get_lowest_layer(client_).expires_never();
  clientTimerOff_ = true;
}

template <class Stream>
void HttpRelay<Stream>::markReadProgress() {
  readProgress_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

template <class Stream>
void HttpRelay<Stream>::watchTransfer() {
  // Looks a few times per transferTimeout (at most every two seconds) whether the write or the
  // read in flight has been going on for longer than transferTimeout; if so, the body is abandoned
  // as a timed-out operation would have abandoned it.
  using namespace std::chrono;
  auto timeout = duration_cast<steady_clock::duration>(ctx_->options.transferTimeout);
  auto every = std::min<steady_clock::duration>(timeout / 4, seconds(2));
  if (every < milliseconds(1)) every = milliseconds(1);
  if (!watch_) watch_.emplace(home_);
  watch_->expires_after(every);
  watch_->async_wait([self = this->shared_from_this(), timeout](beast::error_code ec) {
    if (ec || !self->watching_ || self->resAborted_) return;
    auto now = steady_clock::now();
    auto readProgress = steady_clock::time_point(steady_clock::duration(self->readProgress_.load()));
    bool stalled = (self->resWriting_ && now - self->writeProgress_ >= timeout) ||
                   (self->resReading_ && self->upstreamAway_ && now - readProgress >= timeout);
    if (stalled) return self->abortResponseBody();
    self->watchTransfer();
  });
}

template <class Stream>
void HttpRelay<Stream>::stopWatching() {
  if (!watching_) return;
  watching_ = false;
  if (watch_) watch_->cancel();
}

template <class Stream>
void HttpRelay<Stream>::abortResponseBody() {
  stopWatching();
  // As in fail(), both sockets close; an operation still in flight on either ends with an error
  // and finds the body abandoned. The origin's stream, while a read of it is in flight, is only
  // closed (on the helper thread if the read runs there) and kept until that read has ended.
  resAborted_ = true;
  if (upstream_) {
    if (resReading_ && upstreamAway_) {
      asio::post(helper_, [self = this->shared_from_this()] {
        beast::get_lowest_layer(*self->upstream_).close();
      });
    } else if (resReading_) {
      beast::get_lowest_layer(*upstream_).close();
    } else {
      closeUpstream();
    }
  }
  if (closed_) return;
  closed_ = true;
  beast::get_lowest_layer(client_).close();
}

template <class Stream>
void HttpRelay<Stream>::finishExchange() {
  if (!over_) {
    std::string body;
    if (wantBody_) {
      auto decoded = decodeBody(sv((*out_)[http::field::content_encoding]), std::move(kept_),
                                ctx_->options.bodyCap);
      if (decoded) body = std::move(*decoded);
      else over_ = true;
    }
    if (!over_) ctx_->deliver("recv", route_.url, std::move(body));
  }
  stopWatching();
  over_ = false;
  std::string().swap(kept_);
  if (rawRead_) {
    // The origin's connection is used again only if nothing of it is left over here: records
    // read ahead, or more than the body's length, mean the stream could not go on from here.
    bool clean = upBuffer_.size() == 0 && opener_ && opener_->buffered() == 0;
    if constexpr (tls) clean = clean && upstream_ && SSL_pending(upstream_->native_handle()) == 0;
    if (!clean) upstreamKeepAlive_ = false;
    rawRead_ = false;
  }
  opener_.reset();
  if (!upstreamKeepAlive_) closeUpstream();
  else if (upstream_ && upstreamAway_ && !moveUpstream(home_)) closeUpstream();
  bigPieces_.reset();
  for (auto& sealer : sealers_) sealer.reset();
  if (!clientKeepAlive_) return doClose();
  doReadHeader();
}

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
  std::string url = route_.url;
  url.replace(0, url.find(':'), tls ? "wss" : "ws");
  ctx_->deliver("websocket", std::move(url), {});
  auto tunnel = std::make_shared<Tunnel<Stream>>(ctx_, std::move(client_), std::move(*upstream_),
                                                 std::move(clientPending),
                                                 std::move(upstreamPending));
  upstream_.reset();
  closed_ = true;
  tunnel->run();
}

template <class Stream>
void HttpRelay<Stream>::reply(unsigned status, std::string contentType, std::string body,
                              bool close, std::string disposition) {
  reply_ = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  reply_->set(http::field::server, "Fetchora");
  reply_->set(http::field::content_type, contentType);
  reply_->set(http::field::cache_control, "no-store");
  if (!disposition.empty()) reply_->set(http::field::content_disposition, disposition);
  reply_->body() = std::move(body);
  if (close) clientKeepAlive_ = false;
  reply_->keep_alive(clientKeepAlive_);
  if (isHead_) reply_->set(http::field::content_length, std::to_string(reply_->body().size()));
  else reply_->prepare_payload();
  beast::get_lowest_layer(client_).expires_after(ctx_->options.transferTimeout);
  auto self = this->shared_from_this();
  bool closing = !clientKeepAlive_;
  if (isHead_) {
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*reply_);
    http::async_write_header(client_, *sr, [self, sr, closing](beast::error_code ec, std::size_t) {
      self->onReply(ec, closing);
    });
    return;
  }
  http::async_write(client_, *reply_, [self, closing](beast::error_code ec, std::size_t) {
    self->onReply(ec, closing);
  });
}

template <class Stream>
void HttpRelay<Stream>::onReply(beast::error_code ec, bool close) {
  reply_.reset();
  if (ec) return fail(ec, "write reply");
  if (close) return doClose();
  doReadHeader();
}

template <class Stream>
void HttpRelay<Stream>::keep(const char* data, std::size_t n) {
  if (!wantBody_ || over_) return;
  if (kept_.size() + n > ctx_->options.bodyCap) {
    // Past the cap nothing of this exchange is delivered, so nothing more is held either.
    over_ = true;
    std::string().swap(kept_);
    return;
  }
  kept_.append(data, n);
}

template <class Stream>
void HttpRelay<Stream>::doClose() {
  closeUpstream();
  if (closed_) return;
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
void HttpRelay<Stream>::closeUpstream() {
  if (upstream_) beast::get_lowest_layer(*upstream_).close();
  upstream_.reset();
  upstreamAway_ = false;
}

template <class Stream>
void HttpRelay<Stream>::fail(beast::error_code, const char*) {
  // Whatever ended this connection (a peer gone, a timeout, a broken stream), only this
  // connection's two sockets close; the engine and its other connections go on.
  closeUpstream();
  if (closed_) return;
  closed_ = true;
  beast::get_lowest_layer(client_).close();
}

template class HttpRelay<beast::tcp_stream>;
template class HttpRelay<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace capture
