#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "engine/heldbody.h"
#include "engine/tlsbatch.h"
#include "engine/requestroute.h"

namespace engine {

struct EngineContext;

// One client connection speaking HTTP/1.1 to the engine: plain (absolute-form requests, CONNECT,
// the certificate page) or, after a decrypted CONNECT, TLS toward one origin. Each request is
// relayed to its origin as it arrives, bodies streamed through small buffers in both directions;
// bodies that the engine's filter wants are also kept and handed to the handler at the end.
template <class Stream>
class HttpRelay : public std::enable_shared_from_this<HttpRelay<Stream>> {
 public:
  static constexpr bool tls = !std::is_same_v<Stream, boost::beast::tcp_stream>;

  HttpRelay(std::shared_ptr<EngineContext> ctx, Stream client, boost::beast::flat_buffer buffer,
            std::optional<Origin> origin, std::string upstreamName);
  ~HttpRelay();
  void run();

 private:
  using Body = boost::beast::http::buffer_body;
  static constexpr std::size_t chunkSize = 64 * 1024;

  void doReadHeader();
  void readHead(bool fromClient);
  // Judges the framing of the head at the start of the client's (or the origin's) buffer and
  // parses it; false when it is refused.
  bool parseHead(bool fromClient, std::size_t length);
  void onReadHeader(boost::beast::error_code ec, std::size_t length);
  void serveLocal(const RequestRoute& route);
  void handOverConnect(const RequestRoute& route);
  void prepareForward(const RequestRoute& route);
  // A chunked request's first size line is read whole before anything goes to the origin, so
  // that one past its limit is refused while the origin has nothing of it.
  void readFirstRequestChunkLine();
  void onFirstRequestChunkLine(boost::beast::error_code ec);
  void sendUpstream();

  bool upstreamIdle();
  // Whether the request may go once more on a new connection should its kept one close unanswered:
  // an idempotent one whose body is held or empty (RFC 9110 section 9.2.2).
  bool mayRetry() const;
  void upstreamClosed();
  void doDial();
  void onDial(boost::beast::error_code ec, boost::beast::tcp_stream stream);
  void onUpstreamHandshake(boost::beast::error_code ec);

  void doWriteRequestHeader();
  void onWriteRequestHeader(boost::beast::error_code ec);
  // With Expect: 100-continue passed on, the body waits for the origin's 100 (relayed to the
  // client), its final answer (the body is then never sent), or a second without either.
  void awaitContinue();
  void stopAwaitingContinue();
  void doContinue();
  void onContinue(boost::beast::error_code ec);
  void doRequestBodyStep();
  void readRequestBodyStep();
  void onReadRequestBody(boost::beast::error_code ec);
  void doWriteRequestBody();
  void onWriteRequestBody(boost::beast::error_code ec);

  void doReadResponseHeader(bool timed = true);
  void onReadResponseHeader(boost::beast::error_code ec, std::size_t length);
  void onHeadWhileUploading(boost::beast::error_code ec, std::size_t length);
  bool answerEarly();
  void waitForAnswer();
  void lingerThenClose();
  void drainClient();
  void readFirstChunkLine();
  void onFirstChunkLine(boost::beast::error_code ec);
  void doWriteInterim();
  void onWriteInterim(boost::beast::error_code ec);
  void doWriteResponseHeader();
  void onWriteResponseHeader(boost::beast::error_code ec);
  void startResponseBody();
  void doReadResponseBody();
  void onReadResponseBody(boost::beast::error_code ec);
  void readBodyStep();
  void onReadBodyStep(boost::beast::error_code ec);
  void startRawRead();
  void rawFill();
  void onRawRead(boost::beast::error_code ec, std::size_t n);
  void pumpResponseBody();
  void doWriteResponseBody(int piece, char* data, std::size_t n, bool last);
  void onWriteResponseBody(boost::beast::error_code ec);
  void onWriteRawBody(boost::beast::error_code ec, bool last);
  void sendSealed();
  void onSealedSent(boost::beast::error_code ec, bool last);
  void abortResponseBody();
  void startWatching();
  void switchOffClientTimer();
  void markReadProgress();  // may run on the helper thread
  void watchTransfer();
  void stopWatching();
  bool moveUpstream(const boost::asio::any_io_executor& to);
  void finishExchange();
  void startWebSocketTunnel();

  void reply(unsigned status, std::string contentType, std::string body, bool close,
             std::string disposition = {});
  // The engine's own answer to a request it does not relay: 400 for what the client sent, 417, or
  // 502 saying why the origin gave no answer; `why` is logged. The connection then closes, unless
  // `mayKeep` and the request was read whole (nothing of it went to the origin).
  void refuse(unsigned status, const std::string& why, bool mayKeep = false);
  void onReply(boost::beast::error_code ec, bool close);
  void expectBody(std::uint64_t length);
  void keep(const char* data, std::size_t n);
  void doClose();
  void closeUpstream();
  void fail(boost::beast::error_code ec, const char* what);

  std::shared_ptr<EngineContext> ctx_;
  Stream client_;
  boost::beast::flat_buffer buffer_;
  std::optional<Origin> origin_;
  std::string upstreamName_;  // the name the origin's certificate must carry (the client's SNI)

  std::optional<Stream> upstream_;
  std::string upstreamKey_;
  boost::beast::flat_buffer upBuffer_;
  bool reused_ = false;
  bool retried_ = false;
  bool idempotent_ = false;
  // When the kept connection to the origin last finished an answer: a request that may not be
  // repeated goes only on one that has been idle for a moment at most.
  std::chrono::steady_clock::time_point upstreamIdleSince_;
  bool requestHasBody_ = false;
  // A wanted request body, sent whole on a kept connection, stays here until the answer begins,
  // so that the request can go once more should that connection turn out closed.
  std::string resendBody_;
  BudgetShare resendShare_;
  bool resendHeld_ = false;
  bool resending_ = false;
  // While a body is uploaded the origin's answer is read at the same time, so that a final answer
  // that comes before the upload's end (a 413) reaches the client; the upload then ends.
  bool uploading_ = false;
  bool headPending_ = false;   // a read of the answer's head is in flight
  bool earlyHead_ = false;     // a final head came during the upload; earlyLength_ its size
  std::size_t earlyLength_ = 0;
  std::optional<boost::beast::error_code> headError_;  // the answer's read failed during the upload
  bool headTimedOut_ = false;
  bool abandonHead_ = false;   // the connection gave up on the answer still being read
  std::optional<boost::asio::steady_timer> headWait_;
  bool linger_ = false;  // the client may still be sending: read it off before closing
  bool firstRequest_ = true;

  // Called by the parsers at each chunk's size line: refuses extensions past the line limit.
  using ChunkCheck = std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)>;
  ChunkCheck reqChunkCheck_;
  ChunkCheck resChunkCheck_;
  bool chunkSeen_ = false;  // the response's first chunk line has been parsed
  bool reqChunkSeen_ = false;  // the request's first chunk line has been parsed
  std::optional<boost::beast::http::request_parser<Body>> req_;
  std::optional<boost::beast::http::request_serializer<Body>> reqSr_;
  std::optional<boost::beast::http::response_parser<Body>> res_;
  // The response as it goes to the client: its own message, so that the parser can fill the next
  // piece of the body while the serializer still sends the previous one.
  std::optional<boost::beast::http::response<Body>> out_;
  std::optional<boost::beast::http::response_serializer<Body>> resSr_;
  std::optional<boost::beast::http::response<boost::beast::http::empty_body>> interim_;
  std::string replyText_;  // the engine's own answer while it is written
  // The small pieces a body streams through, made when a body comes and freed when the
  // connection waits for its next request, so that an idle or new connection holds none.
  char* requestPiece();
  char* responsePiece(int piece);
  void goIdle();
  std::unique_ptr<char[]> reqBuf_;
  // A response body flows through two pieces: one read from the origin while the other is
  // written to the client. Past its first piece, a body is read on a helper I/O thread, so that
  // decrypting from the origin and encrypting to the client run at the same time. While such a
  // read is in flight, the helper thread alone touches what it reads with (the origin's stream,
  // parser, buffer, opener and the piece); all else, and each read's end, is on the client's own
  // thread (home_).
  // Pieces of the helper-read part of a body are larger, so that handing them between the threads
  // costs little; they are held only while such a body is relayed.
  static constexpr std::size_t bigPieceSize = 512 * 1024;
  struct Pending {
    int piece;
    char* data;
    std::size_t n;
    bool last;
  };
  bool sealPiece(const Pending& piece);
  std::array<std::unique_ptr<char[]>, 2> resBuf_;
  std::unique_ptr<char[]> bigPieces_;
  BudgetShare bufferShare_;  // the large buffers' part of the engine's buffer budget
  char* readData_ = nullptr;
  std::size_t readRoom_ = 0;
  boost::asio::any_io_executor home_;
  boost::asio::any_io_executor helper_;
  std::optional<Pending> ready_;  // read from the origin, not yet being written
  int fillPiece_ = 0;
  int writingPiece_ = 0;
  bool pieceBusy_[2] = {false, false};
  bool resReading_ = false;
  bool resWriting_ = false;
  bool resReadDone_ = false;
  bool resAborted_ = false;
  bool upstreamAway_ = false;  // the origin's socket is on the helper thread's context
  std::size_t piecesRead_ = 0;
  // While the helper-read part of a body is relayed, neither socket has a timeout of its own
  // (setting one per TLS record costs a timer operation each, and the origin's timer would fire on
  // the wrong thread); one coarse timer per relay, on the client's thread, ends the transfer when a
  // read or a write has not finished within transferTimeout.
  std::optional<boost::asio::steady_timer> watch_;
  bool watching_ = false;
  bool clientTimerOff_ = false;
  std::chrono::steady_clock::time_point writeProgress_;  // a write began or moved on
  std::atomic<std::chrono::steady_clock::rep> readProgress_{0};  // also set on the helper thread
  // The rest of a decrypted body of known length, past its first piece, bypasses the TLS stream:
  // records are opened from large reads of the origin's socket (on the helper thread) and sealed
  // into one send per piece toward the client.
  std::array<std::unique_ptr<RecordSealer>, 2> sealers_;
  bool sealedLast_[2] = {false, false};
  int sealedCount_ = 0;  // pieces encrypted and not yet sent, the one being sent included
  int sendSlot_ = 0;
  bool streamWriting_ = false;  // a write through the TLS stream (or the plain socket) is in flight
  std::unique_ptr<RecordOpener> opener_;
  bool rawRead_ = false;
  std::uint64_t rawRemaining_ = 0;
  std::size_t rawFilled_ = 0;
  std::size_t rawWriteSize_ = 0;

  RequestRoute route_;
  bool clientKeepAlive_ = true;
  bool upstreamKeepAlive_ = true;
  bool isHead_ = false;
  bool noBody_ = false;        // a response that has no body whatever its framing lines say
  bool clientHttp10_ = false;  // the client speaks HTTP/1.0: no interim answers, no chunks
  bool websocket_ = false;
  bool expectContinue_ = false;
  bool forwardExpect_ = false;     // the origin got the client's Expect: 100-continue
  bool awaitingContinue_ = false;  // the head is up, the body waits for the origin's word
  bool bodyUnsent_ = false;        // the origin answered before it had the body
  unsigned continueRound_ = 0;
  std::optional<boost::asio::steady_timer> continueWait_;
  bool upstreamHttp10_ = false;  // the kept origin connection's last answer was HTTP/1.0
  bool wantBody_ = false;
  bool over_ = false;
  bool closed_ = false;
  HeldBody kept_;  // the wanted body so far, within the engine's budget
};

using PlainRelay = HttpRelay<boost::beast::tcp_stream>;
using TlsRelay = HttpRelay<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// The members are defined by job in httprelay_*.ipp and instantiated in httprelay_plain_*.cpp and
// httprelay_tls_*.cpp: an explicit instantiation there instantiates the members defined before it,
// so each unit takes the jobs it includes, grouped so that no unit has to instantiate every
// composed operation of a stream type at once, and a member is named only where it is declared and
// where it is defined. A stream type is thus instantiated whole in more than one unit, which the
// standard leaves without a diagnostic; GCC and Clang emit those members as mergeable (COMDAT)
// definitions, which the linker folds into one.
extern template class HttpRelay<boost::beast::tcp_stream>;
extern template class HttpRelay<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

}  // namespace engine
