// The relay's members for the pump that moves a response body from the origin to the client, and its watch.
// Defined once for both stream types; the units httprelay_plain_*.cpp and httprelay_tls_*.cpp instantiate them.

#include "engine/httprelay_impl.h"

namespace engine {

using namespace relay;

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
  // The large pieces, and for TLS the batches of records, come out of the buffer budget; without
  // room there the body goes on in the small pieces on this thread.
  constexpr std::size_t largeBuffers = (tls ? 6 : 2) * bigPieceSize;
  if (!upstreamAway_ && piecesRead_ > 0 && helper_ != home_ &&
      (bufferShare_.bytes() > 0 || bufferShare_.grow(largeBuffers))) {
    beast::get_lowest_layer(*upstream_).expires_never();
    if (moveUpstream(helper_)) startWatching();
    else beast::get_lowest_layer(*upstream_).expires_after(ctx_->options.transferTimeout);
  }
  if (upstreamAway_) {
    if (!bigPieces_) bigPieces_ = std::make_unique<char[]>(2 * bigPieceSize);
    readData_ = bigPieces_.get() + fillPiece_ * bigPieceSize;
    readRoom_ = bigPieceSize;
  } else {
    readData_ = responsePiece(fillPiece_);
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
  if (!upstreamAway_) return readBodyStep();
  // The read runs wholly on the helper thread; until its end is posted back, only that thread
  // touches the origin's stream, the parser and the piece.
  asio::post(helper_, [self = this->shared_from_this()] { self->readBodyStep(); });
}

template <class Stream>
void HttpRelay<Stream>::readBodyStep() {
  // One parser step at a time (on the helper thread once the origin's socket is there), so that
  // bytes go on as they arrive and the timeout measures progress, not the whole piece: the piece
  // is handed over once full, at the body's end, or when nothing more has come for the moment.
  if (!upstreamAway_) beast::get_lowest_layer(*upstream_).expires_after(ctx_->options.transferTimeout);
  http::async_read_some(*upstream_, upBuffer_, *res_,
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          self->onReadBodyStep(ec);
                        });
}

template <class Stream>
void HttpRelay<Stream>::onReadBodyStep(beast::error_code ec) {
  if (ec == http::error::need_buffer) ec = {};
  if (!ec) ec = parseBuffered(*res_, upBuffer_);
  markReadProgress();
  std::size_t room = res_->get().body().size;
  if (!ec && !res_->is_done() && room > 0) {
    bool empty = room == readRoom_;
    beast::error_code availableEc;
    std::size_t waiting = beast::get_lowest_layer(*upstream_).socket().available(availableEc);
    if constexpr (tls) waiting += static_cast<std::size_t>(SSL_pending(upstream_->native_handle()));
    if (empty || waiting > 0) return readBodyStep();
  }
  if (!upstreamAway_) return onReadResponseBody(ec);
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
    return asio::async_write(client_, asio::buffer(data, n), RestOfWrite{rawWriteSize_, &writeProgress_}, std::move(done));
  }
  streamWriting_ = true;
  http::async_write(client_, *resSr_,
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->onWriteResponseBody(ec);
                    });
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

}  // namespace engine
