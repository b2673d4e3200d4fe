#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "engine/heldbody.h"
#include "engine/tlsbatch.h"

namespace engine {

template <class Stream>
class HttpRelay;

// Moves one response body from the origin to the client for its relay, once the head has gone:
// two pieces, one read from the origin while the other is written to the client. Past its first
// piece, a body is read on a helper I/O thread, so that decrypting from the origin and encrypting
// to the client run at the same time. While such a read is in flight, the helper thread alone
// touches what it reads with (the origin's stream, parser, buffer, opener and the piece); all
// else, and each read's end, is on the client's own thread (the relay's home).
// The pump lives inside its relay, and its operations keep the relay alive.
template <class Stream>
class ResponsePump {
 public:
  explicit ResponsePump(HttpRelay<Stream>& relay);

  // Relays the body of the relay's response; at its end the relay finishes the exchange, and on a
  // failure both of the relay's sockets close.
  void start();
  // Between requests: frees the small pieces unless a read into them is still in flight.
  void idle();
  // At the end of an exchange: whether the origin's stream may carry the next one (nothing of it
  // was read ahead past the body); the large buffers go back to the budget.
  bool finish();

 private:
  static constexpr std::size_t chunkSize = 64 * 1024;
  // Pieces of the helper-read part of a body are larger, so that handing them between the threads
  // costs little; they are held only while such a body is relayed.
  static constexpr std::size_t bigPieceSize = 512 * 1024;
  struct Pending {
    int piece;
    char* data;
    std::size_t n;
    bool last;
  };
  // Where one body's relay stands; set afresh for each body.
  struct Flow {
    std::optional<Pending> ready;  // read from the origin, not yet being written
    int fillPiece = 0;
    int writingPiece = 0;
    bool pieceBusy[2] = {false, false};
    bool reading = false;
    bool writing = false;
    bool readDone = false;
    bool aborted = false;
    bool streamWriting = false;  // a write through the TLS stream (or the plain socket) is in flight
    std::size_t piecesRead = 0;
    char* readData = nullptr;
    std::size_t readRoom = 0;
    // Pieces encrypted and not yet sent (the one being sent included), and which slot goes next.
    bool sealedLast[2] = {false, false};
    int sealedCount = 0;
    int sendSlot = 0;
    // The rest of a decrypted body of known length, past its first piece, bypasses the TLS
    // stream: records are opened from large reads of the origin's socket (on the helper thread)
    // and sealed into one send per piece toward the client.
    bool rawRead = false;
    std::uint64_t rawRemaining = 0;
    std::size_t rawFilled = 0;
    std::size_t rawWriteSize = 0;
    bool writeLast = false;  // the write in flight ends the body
  };

  std::shared_ptr<HttpRelay<Stream>> hold();
  char* piece(int index);
  void pump();
  void doRead();
  void readStep();
  void onReadStep(boost::beast::error_code ec);
  void onRead(boost::beast::error_code ec);
  void startRawRead();
  void rawFill();
  void onRawRead(boost::beast::error_code ec, std::size_t n);
  void doWrite(const Pending& piece);
  void onWrite(boost::beast::error_code ec);
  void onWriteRaw(boost::beast::error_code ec);
  bool seal(const Pending& piece);
  void sendSealed();
  void onSealedSent(boost::beast::error_code ec);
  void abort();
  void startWatching();
  void switchOffClientTimer();
  void markReadProgress();  // may run on the helper thread
  void watch();
  void stopWatching();

  HttpRelay<Stream>& relay_;
  Flow flow_;
  std::array<std::unique_ptr<char[]>, 2> pieces_;
  std::unique_ptr<char[]> bigPieces_;
  BudgetShare bufferShare_;  // the large buffers' part of the engine's buffer budget
  std::array<std::unique_ptr<RecordSealer>, 2> sealers_;
  std::unique_ptr<RecordOpener> opener_;
  // While the helper-read part of a body is relayed, neither socket has a timeout of its own
  // (setting one per TLS record costs a timer operation each, and the origin's timer would fire on
  // the wrong thread); one coarse timer per relay, on the client's thread, ends the transfer when a
  // read or a write has not finished within transferTimeout.
  std::optional<boost::asio::steady_timer> watch_;
  bool watching_ = false;
  bool clientTimerOff_ = false;
  std::chrono::steady_clock::time_point writeProgress_;  // a write began or moved on
  std::atomic<std::chrono::steady_clock::rep> readProgress_{0};  // also set on the helper thread
};

}  // namespace engine
