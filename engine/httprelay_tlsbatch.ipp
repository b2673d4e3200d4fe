// The relay's members for the batched path of a long decrypted body: records opened from raw reads and sealed into large sends.
// Defined once for both stream types; the units httprelay_plain_*.cpp and httprelay_tls_*.cpp instantiate them.

#include "engine/httprelay_impl.h"

namespace engine {

using namespace relay;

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
  asio::async_write(beast::get_lowest_layer(client_), asio::buffer(records), RestOfWrite{rawWriteSize_, &writeProgress_},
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

}  // namespace engine
