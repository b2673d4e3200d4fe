// The relay's members for the request body as it is read from the client, after the engine's own 100 Continue.
// Defined once for both stream types; httprelay_plain.cpp and httprelay_tls.cpp instantiate them.

#include "engine/httprelay_impl.h"

namespace engine {

using namespace relay;

template <class Stream>
void HttpRelay<Stream>::doContinue() {
  static const char text[] = "HTTP/1.1 100 Continue\r\n\r\n";
  beast::get_lowest_layer(client_).expires_after(ctx_->options.transferTimeout);
  asio::async_write(client_, asio::buffer(text, sizeof text - 1), resume(&HttpRelay::onContinue));
}

template <class Stream>
void HttpRelay<Stream>::onContinue(beast::error_code ec) {
  if (answerEarly()) return;
  if (ec) return fail(ec, "write continue");
  doRequestBodyStep();
}

template <class Stream>
void HttpRelay<Stream>::doRequestBodyStep() {
  auto& body = req_->get().body();
  if (req_->is_done()) {
    // Sent once more on a new connection: the held body as one piece.
    body.data = rq_.resending && !rq_.resendBody.empty() ? rq_.resendBody.data() : nullptr;
    body.size = body.data ? rq_.resendBody.size() : 0;
    body.more = false;
    return doWriteRequestBody();
  }
  body.data = requestPiece();
  body.size = chunkSize;
  // Room for a whole read up front: Beast reads no more than the buffer's free capacity.
  buffer_.reserve(chunkSize);
  readRequestBodyStep();
}

template <class Stream>
void HttpRelay<Stream>::readRequestBodyStep() {
  // One parser step at a time, so that an upload goes on as it arrives and the timeout measures
  // its progress rather than the time to fill a whole piece.
  beast::get_lowest_layer(client_).expires_after(ctx_->options.transferTimeout);
  http::async_read_some(client_, buffer_, *req_, resume(&HttpRelay::onReadRequestBody));
}

template <class Stream>
void HttpRelay<Stream>::onReadRequestBody(beast::error_code ec) {
  if (answerEarly()) return;
  if (ec == http::error::need_buffer) ec = {};
  if (!ec) ec = parseBuffered(*req_, buffer_);
  if (ec && framingFault(ec)) {
    rq_.uploading = false;
    // A chunk line past its limit or a malformed chunk: the origin, which has part of the body,
    // is let go, and the client learns why.
    closeUpstream();
    kept_.clear();
    over_ = true;
    return refuse(400, "malformed or overlong chunk line in a request");
  }
  if (ec) {
    rq_.uploading = false;
    return fail(ec, "read request body");
  }
  auto& body = req_->get().body();
  std::size_t n = chunkSize - body.size;
  if (!req_->is_done() && body.size > 0) {
    // The piece goes on once nothing more is waiting; a step that gave no body bytes (a chunk's
    // size line) reads on.
    beast::error_code availableEc;
    std::size_t waiting = beast::get_lowest_layer(client_).socket().available(availableEc);
    if constexpr (tls) waiting += static_cast<std::size_t>(SSL_pending(client_.native_handle()));
    if (n == 0 || waiting > 0) return readRequestBodyStep();
  }
  keep(reqBuf_.get(), n);
  // An empty piece has no data at all: the chunked serializer would write an empty buffer as a
  // chunk of size zero, a second end of the body that the origin would take for the next request.
  body.data = n ? reqBuf_.get() : nullptr;
  body.size = n;
  body.more = !req_->is_done();
  doWriteRequestBody();
}

}  // namespace engine
