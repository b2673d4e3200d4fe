// The pump's members: reading a response body from the origin and writing it to the client, the
// batched path of a long decrypted body, and the watch over a transfer.
// Defined once for both stream types; responsepump_plain.cpp and responsepump_tls.cpp instantiate
// them.

#include "engine/httprelay_impl.h"

namespace engine {

using namespace relay;

template <class Stream>
ResponsePump<Stream>::ResponsePump(HttpRelay<Stream>& relay)
    : relay_(relay), bufferShare_(relay.ctx_->buffers, 0) {}

template <class Stream>
std::shared_ptr<HttpRelay<Stream>> ResponsePump<Stream>::hold() {
  return relay_.shared_from_this();
}

template <class Stream>
char* ResponsePump<Stream>::piece(int index) {
  auto& buffer = pieces_[static_cast<std::size_t>(index)];
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(chunkSize);
  return buffer.get();
}

template <class Stream>
void ResponsePump<Stream>::idle() {
  if (flow_.reading) return;
  pieces_[0].reset();
  pieces_[1].reset();
}

template <class Stream>
void ResponsePump<Stream>::start() {
  flow_ = Flow{};
  flow_.readDone = relay_.res_->is_done();
  if (flow_.readDone) {
    flow_.pieceBusy[0] = true;
    flow_.ready = Pending{0, nullptr, 0, true};
    flow_.fillPiece = 1;
  }
  pump();
}

template <class Stream>
bool ResponsePump<Stream>::finish() {
  stopWatching();
  bool clean = true;
  if (flow_.rawRead) {
    // The origin's connection is used again only if nothing of it is left over here: records
    // read ahead, or more than the body's length, mean the stream could not go on from here.
    clean = relay_.upBuffer_.size() == 0 && opener_ && opener_->buffered() == 0;
    if constexpr (HttpRelay<Stream>::tls) {
      clean = clean && relay_.upstream_ && SSL_pending(relay_.upstream_->native_handle()) == 0;
    }
    flow_.rawRead = false;
  }
  opener_.reset();
  bigPieces_.reset();
  for (auto& sealer : sealers_) sealer.reset();
  bufferShare_.release();
  return clean;
}

template <class Stream>
void ResponsePump<Stream>::pump() {
  if constexpr (HttpRelay<Stream>::tls) {
    if (watching_ && !relay_.out_->chunked()) {
      // Pieces are encrypted as soon as they arrive (two may wait, encrypted, to be sent), so
      // that the origin is read on while the client takes the records. The next read goes
      // first, then what is encrypted already, then the new piece. Nothing is encrypted while the
      // TLS stream itself still writes, as its records must come first.
      std::optional<Pending> next;
      if (flow_.ready && !flow_.streamWriting && flow_.sealedCount < 2) next.swap(flow_.ready);
      doRead();
      if (!flow_.writing && flow_.sealedCount > 0) sendSealed();
      if (next && !seal(*next)) return abort();
      if (!flow_.writing && flow_.sealedCount > 0) sendSealed();
      return;
    }
  }
  if (!flow_.writing && flow_.ready) {
    Pending next = *flow_.ready;
    flow_.ready.reset();
    doWrite(next);
  }
  doRead();
}

template <class Stream>
void ResponsePump<Stream>::doRead() {
  // One piece at most waits to be written; the next read begins once it is on its way.
  if (flow_.reading || flow_.readDone || flow_.aborted || flow_.ready || flow_.pieceBusy[flow_.fillPiece]) return;
  flow_.pieceBusy[flow_.fillPiece] = true;
  flow_.reading = true;
  auto& upstream = *relay_.upstream_;
  // The large pieces, and for TLS the batches of records, come out of the buffer budget; without
  // room there the body goes on in the small pieces on this thread.
  constexpr std::size_t largeBuffers = (HttpRelay<Stream>::tls ? 6 : 2) * bigPieceSize;
  if (!relay_.upstreamAway_ && flow_.piecesRead > 0 && relay_.helper_ != relay_.home_ &&
      (bufferShare_.bytes() > 0 || bufferShare_.grow(largeBuffers))) {
    beast::get_lowest_layer(upstream).expires_never();
    if (relay_.moveUpstream(relay_.helper_)) startWatching();
    else beast::get_lowest_layer(upstream).expires_after(relay_.ctx_->options.transferTimeout);
  }
  if (relay_.upstreamAway_) {
    if (!bigPieces_) bigPieces_ = std::make_unique<char[]>(2 * bigPieceSize);
    flow_.readData = bigPieces_.get() + flow_.fillPiece * bigPieceSize;
    flow_.readRoom = bigPieceSize;
  } else {
    flow_.readData = piece(flow_.fillPiece);
    flow_.readRoom = chunkSize;
  }
  markReadProgress();
  if constexpr (HttpRelay<Stream>::tls) {
    auto& res = *relay_.res_;
    bool starting = relay_.upstreamAway_ && !flow_.rawRead && !res.chunked() && res.content_length_remaining();
    if (starting) {
      flow_.rawRead = true;
      flow_.rawRemaining = *res.content_length_remaining();
    }
    if (flow_.rawRead) {
      flow_.rawFilled = 0;
      asio::post(relay_.helper_, [self = hold(), this, starting] {
        if (starting) startRawRead();
        else rawFill();
      });
      return;
    }
  }
  auto& body = relay_.res_->get().body();
  body.data = flow_.readData;
  body.size = flow_.readRoom;
  if (!relay_.upstreamAway_) return readStep();
  // The read runs wholly on the helper thread; until its end is posted back, only that thread
  // touches the origin's stream, the parser and the piece.
  asio::post(relay_.helper_, [self = hold(), this] { readStep(); });
}

template <class Stream>
void ResponsePump<Stream>::readStep() {
  // One parser step at a time (on the helper thread once the origin's socket is there), so that
  // bytes go on as they arrive and the timeout measures progress, not the whole piece: the piece
  // is handed over once full, at the body's end, or when nothing more has come for the moment.
  auto& upstream = *relay_.upstream_;
  if (!relay_.upstreamAway_) beast::get_lowest_layer(upstream).expires_after(relay_.ctx_->options.transferTimeout);
  http::async_read_some(upstream, relay_.upBuffer_, *relay_.res_,
                        [self = hold(), this](beast::error_code ec, std::size_t) { onReadStep(ec); });
}

template <class Stream>
void ResponsePump<Stream>::onReadStep(beast::error_code ec) {
  if (ec == http::error::need_buffer) ec = {};
  if (!ec) ec = parseBuffered(*relay_.res_, relay_.upBuffer_);
  markReadProgress();
  std::size_t room = relay_.res_->get().body().size;
  if (!ec && !relay_.res_->is_done() && room > 0) {
    bool empty = room == flow_.readRoom;
    beast::error_code availableEc;
    std::size_t waiting = beast::get_lowest_layer(*relay_.upstream_).socket().available(availableEc);
    if constexpr (HttpRelay<Stream>::tls) waiting += static_cast<std::size_t>(SSL_pending(relay_.upstream_->native_handle()));
    if (empty || waiting > 0) return readStep();
  }
  if (!relay_.upstreamAway_) return onRead(ec);
  asio::post(relay_.home_, [self = hold(), this, ec] { onRead(ec); });
}

template <class Stream>
void ResponsePump<Stream>::onRead(beast::error_code ec) {
  flow_.reading = false;
  if (flow_.aborted) return;
  if (ec == http::error::need_buffer) ec = {};
  if (ec) return abort();  // too late for a 502: the head is out
  std::size_t n = flow_.readRoom - relay_.res_->get().body().size;
  relay_.keep(flow_.readData, n);
  ++flow_.piecesRead;
  flow_.readDone = relay_.res_->is_done();
  flow_.ready = Pending{flow_.fillPiece, flow_.readData, n, flow_.readDone};
  flow_.fillPiece ^= 1;
  pump();
}

template <class Stream>
void ResponsePump<Stream>::startRawRead() {
  // On the helper thread. What the TLS stream has read ahead comes first: plaintext still in the
  // parser's buffer, plaintext inside the connection (opened by its next read), and ciphertext
  // handed to the connection but not yet read. (The stream hands over all it reads before it
  // reads again, so it holds nothing of its own.)
  if constexpr (HttpRelay<Stream>::tls) {
    if (!opener_) opener_ = std::make_unique<RecordOpener>();
    opener_->takePending(relay_.upstream_->native_handle());
    beast::error_code ec;
    beast::get_lowest_layer(*relay_.upstream_).socket().non_blocking(true, ec);
    if (ec) return asio::post(relay_.home_, [self = hold(), this, ec] { onRawRead(ec, 0); });
  }
  rawFill();
}

template <class Stream>
void ResponsePump<Stream>::rawFill() {
  // On the helper thread: fills the piece from the body's rest, and hands it over once full, at
  // the body's end, or when the origin has nothing more for the moment.
  if constexpr (HttpRelay<Stream>::tls) {
    auto done = [this](beast::error_code ec) {
      asio::post(relay_.home_, [self = hold(), this, ec, n = flow_.rawFilled] { onRawRead(ec, n); });
    };
    auto& upBuffer = relay_.upBuffer_;
    auto& upstream = *relay_.upstream_;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(flow_.readRoom, flow_.rawRemaining));
    if (flow_.rawFilled < want && upBuffer.size() > 0) {
      std::size_t take = std::min(want - flow_.rawFilled, upBuffer.size());
      std::memcpy(flow_.readData + flow_.rawFilled, upBuffer.data().data(), take);
      upBuffer.consume(take);
      flow_.rawFilled += take;
    }
    auto& socket = beast::get_lowest_layer(upstream).socket();
    while (flow_.rawFilled < want) {
      std::size_t got = 0;
      switch (opener_->open(upstream.native_handle(), flow_.readData + flow_.rawFilled, want - flow_.rawFilled, got)) {
        case RecordOpener::Result::Data:
          flow_.rawFilled += got;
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
        if (flow_.rawFilled > 0) break;  // what is here goes now; the client need not wait for more
        return socket.async_wait(asio::ip::tcp::socket::wait_read, [self = hold(), this](beast::error_code waitEc) {
          if (waitEc) return asio::post(relay_.home_, [self, this, waitEc] { onRawRead(waitEc, 0); });
          rawFill();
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
void ResponsePump<Stream>::onRawRead(beast::error_code ec, std::size_t n) {
  flow_.reading = false;
  if (flow_.aborted) return;
  if (ec) return abort();
  flow_.rawRemaining -= n;
  relay_.keep(flow_.readData, n);
  ++flow_.piecesRead;
  flow_.readDone = flow_.rawRemaining == 0;
  flow_.ready = Pending{flow_.fillPiece, flow_.readData, n, flow_.readDone};
  flow_.fillPiece ^= 1;
  pump();
}

template <class Stream>
void ResponsePump<Stream>::doWrite(const Pending& next) {
  flow_.writing = true;
  flow_.writingPiece = next.piece;
  auto& body = relay_.out_->body();
  body.data = next.n ? next.data : nullptr;
  body.size = next.n;
  body.more = !next.last;
  writeProgress_ = std::chrono::steady_clock::now();
  if (!watching_) {
    beast::get_lowest_layer(relay_.client_).expires_after(relay_.ctx_->options.transferTimeout);
  } else {
    switchOffClientTimer();
  }
  if (watching_ && !relay_.out_->chunked()) {
    // Without chunks the serializer adds nothing to the body's bytes: from here to the body's end
    // each piece goes out as it is, in one write, and the last one ends the exchange.
    flow_.writeLast = next.last;
    if (next.n == 0) return asio::post(relay_.home_, [self = hold(), this] { onWriteRaw({}); });
    flow_.rawWriteSize = next.n;
    flow_.streamWriting = true;
    return asio::async_write(relay_.client_, asio::buffer(next.data, next.n),
                             RestOfWrite{flow_.rawWriteSize, &writeProgress_},
                             [self = hold(), this](beast::error_code ec, std::size_t) { onWriteRaw(ec); });
  }
  flow_.streamWriting = true;
  http::async_write(relay_.client_, *relay_.resSr_,
                    [self = hold(), this](beast::error_code ec, std::size_t) { onWrite(ec); });
}

template <class Stream>
void ResponsePump<Stream>::onWrite(beast::error_code ec) {
  flow_.writing = flow_.streamWriting = false;
  flow_.pieceBusy[flow_.writingPiece] = false;
  if (flow_.aborted) return;
  if (ec == http::error::need_buffer) ec = {};
  if (ec) return abort();
  if (relay_.resSr_->is_done()) return relay_.finishExchange();  // the last piece was read before it was written
  pump();
}

template <class Stream>
void ResponsePump<Stream>::onWriteRaw(beast::error_code ec) {
  flow_.writing = flow_.streamWriting = false;
  flow_.pieceBusy[flow_.writingPiece] = false;
  if (flow_.aborted) return;
  if (ec) return abort();
  if (flow_.writeLast) return relay_.finishExchange();
  pump();
}

template <class Stream>
bool ResponsePump<Stream>::seal(const Pending& next) {
  int slot = (flow_.sendSlot + flow_.sealedCount) % 2;
  if (!sealers_[slot]) sealers_[slot] = std::make_unique<RecordSealer>();
  sealers_[slot]->clear();
  if constexpr (HttpRelay<Stream>::tls) {
    if (next.n > 0 && !sealers_[slot]->seal(relay_.client_.native_handle(), next.data, next.n)) return false;
  }
  flow_.sealedLast[slot] = next.last;
  ++flow_.sealedCount;
  flow_.pieceBusy[next.piece] = false;  // encrypted: the next piece can be read into it
  return true;
}

template <class Stream>
void ResponsePump<Stream>::sendSealed() {
  flow_.writing = true;
  writeProgress_ = std::chrono::steady_clock::now();
  switchOffClientTimer();
  const auto& records = sealers_[flow_.sendSlot]->records();
  flow_.writeLast = flow_.sealedLast[flow_.sendSlot];
  if (records.empty()) return asio::post(relay_.home_, [self = hold(), this] { onSealedSent({}); });
  flow_.rawWriteSize = records.size();
  asio::async_write(beast::get_lowest_layer(relay_.client_), asio::buffer(records),
                    RestOfWrite{flow_.rawWriteSize, &writeProgress_},
                    [self = hold(), this](beast::error_code ec, std::size_t) { onSealedSent(ec); });
}

template <class Stream>
void ResponsePump<Stream>::onSealedSent(beast::error_code ec) {
  flow_.writing = false;
  --flow_.sealedCount;
  flow_.sendSlot ^= 1;
  if (flow_.aborted) return;
  if (ec) return abort();
  if (flow_.writeLast) return relay_.finishExchange();
  pump();
}

template <class Stream>
void ResponsePump<Stream>::abort() {
  stopWatching();
  // As in the relay's fail(), both sockets close; an operation still in flight on either ends
  // with an error and finds the body abandoned. The origin's stream, while a read of it is in
  // flight, is only closed (on the helper thread if the read runs there) and kept until that read
  // has ended.
  flow_.aborted = true;
  if (relay_.upstream_) {
    if (flow_.reading && relay_.upstreamAway_) {
      asio::post(relay_.helper_, [self = hold(), this] { beast::get_lowest_layer(*relay_.upstream_).close(); });
    } else if (flow_.reading) {
      beast::get_lowest_layer(*relay_.upstream_).close();
    } else {
      relay_.closeUpstream();
    }
  }
  if (relay_.closed_) return;
  relay_.closed_ = true;
  beast::get_lowest_layer(relay_.client_).close();
}

template <class Stream>
void ResponsePump<Stream>::startWatching() {
  if (watching_) return;
  // The client's write timer is switched off by the first write from now on: a write may be in
  // flight here, and Beast leaves the timer of an operation in flight as it is.
  clientTimerOff_ = false;
  watching_ = true;
  watch();
}

template <class Stream>
void ResponsePump<Stream>::switchOffClientTimer() {
  if (clientTimerOff_) return;
  beast::get_lowest_layer(relay_.client_).expires_never();
  clientTimerOff_ = true;
}

template <class Stream>
void ResponsePump<Stream>::markReadProgress() {
  readProgress_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

template <class Stream>
void ResponsePump<Stream>::watch() {
  // Looks a few times per transferTimeout (at most every two seconds) whether the write or the
  // read in flight has been going on for longer than transferTimeout; if so, the body is abandoned
  // as a timed-out operation would have abandoned it.
  using namespace std::chrono;
  auto timeout = duration_cast<steady_clock::duration>(relay_.ctx_->options.transferTimeout);
  auto every = std::min<steady_clock::duration>(timeout / 4, seconds(2));
  if (every < milliseconds(1)) every = milliseconds(1);
  if (!watch_) watch_.emplace(relay_.home_);
  watch_->expires_after(every);
  watch_->async_wait([self = hold(), this, timeout](beast::error_code ec) {
    if (ec || !watching_ || flow_.aborted) return;
    auto now = steady_clock::now();
    auto readProgress = steady_clock::time_point(steady_clock::duration(readProgress_.load()));
    bool stalled = (flow_.writing && now - writeProgress_ >= timeout) ||
                   (flow_.reading && relay_.upstreamAway_ && now - readProgress >= timeout);
    if (stalled) return abort();
    watch();
  });
}

template <class Stream>
void ResponsePump<Stream>::stopWatching() {
  if (!watching_) return;
  watching_ = false;
  if (watch_) watch_->cancel();
}

}  // namespace engine
