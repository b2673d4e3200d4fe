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
#include "engine/requestroute.h"
#include "engine/responsepump.h"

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
  friend class ResponsePump<Stream>;
  using Body = boost::beast::http::buffer_body;
  static constexpr std::size_t chunkSize = 64 * 1024;

  // What one request and its answer need, set afresh for each request.
  struct Request {
    explicit Request(std::shared_ptr<BodyBudget> budget) : resendShare(std::move(budget), 0) {}
    RequestRoute route;
    bool isHead = false;
    bool clientHttp10 = false;  // the client speaks HTTP/1.0: no interim answers, no chunks
    bool websocket = false;
    bool idempotent = false;
    bool hasBody = false;
    bool chunkSeen = false;  // the request's first chunk line has been parsed
    bool retried = false;
    // A wanted request body, sent whole on a kept connection, stays here until the answer
    // begins, so that the request can go once more should that connection turn out closed.
    std::string resendBody;
    BudgetShare resendShare;
    bool resendHeld = false;
    bool resending = false;
    bool expectContinue = false;
    bool forwardExpect = false;     // the origin got the client's Expect: 100-continue
    bool awaitingContinue = false;  // the head is up, the body waits for the origin's word
    bool bodyUnsent = false;        // the origin answered before it had the body
    // While a body is uploaded the origin's answer is read at the same time, so that a final
    // answer that comes before the upload's end (a 413) reaches the client; the upload then ends.
    bool uploading = false;
    bool earlyHead = false;  // a final head came during the upload; earlyLength its size
    std::size_t earlyLength = 0;
    std::optional<boost::beast::error_code> headError;  // the answer's read failed during the upload
    bool headTimedOut = false;
    bool linger = false;  // the client may still be sending: read it off before closing
  };

  void doReadHeader();
  void readHead(bool fromClient);
  // Judges the framing of the head at the start of the client's (or the origin's) buffer and
  // parses it; nullptr, or why it was refused.
  const char* parseHead(bool fromClient, std::size_t length);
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
  // The origin's head read failed or was refused: one more try, or a 502.
  void onResponseHeadFailed(boost::beast::error_code ec);
  void onHeadWhileUploading(boost::beast::error_code ec, std::size_t length);
  // An interim answer (1xx): relayed to an HTTP/1.1 client, and the answer read on.
  void onInterimHead(unsigned status, bool awaited);
  void onFinalHead(bool awaited);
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
  bool moveUpstream(const boost::asio::any_io_executor& to);
  void finishExchange();
  void startWebSocketTunnel();

  // The completion of one of the relay's operations, back into the member that goes on from it.
  // Every operation of a kind takes this one handler type, so that it is instantiated once per
  // stream type rather than once per place it starts from (each costs seconds to compile).
  struct Resume {
    std::shared_ptr<HttpRelay> self;
    void (HttpRelay::*next)(boost::beast::error_code);
    void operator()(boost::beast::error_code ec, std::size_t = 0) const { ((*self).*next)(ec); }
  };
  Resume resume(void (HttpRelay::*next)(boost::beast::error_code)) { return {this->shared_from_this(), next}; }

  void reply(unsigned status, std::string contentType, std::string body, bool close,
             std::string disposition = {});
  // The engine's own answer to a request it does not relay: 400 for what the client sent, 417, or
  // 502 saying why the origin gave no answer; `why` is logged. The connection then closes, unless
  // `mayKeep` and the request was read whole (nothing of it went to the origin).
  void refuse(unsigned status, const std::string& why, bool mayKeep = false);
  void onReply(boost::beast::error_code ec);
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
  boost::asio::any_io_executor home_;
  boost::asio::any_io_executor helper_;
  bool firstRequest_ = true;
  bool clientKeepAlive_ = true;
  bool closed_ = false;

  Request rq_;

  std::optional<Stream> upstream_;
  std::string upstreamKey_;
  boost::beast::flat_buffer upBuffer_;
  bool reused_ = false;
  bool upstreamKeepAlive_ = true;
  bool upstreamHttp10_ = false;  // the kept origin connection's last answer was HTTP/1.0
  bool upstreamAway_ = false;    // the origin's socket is on the helper thread's context
  // When the kept connection to the origin last finished an answer: a request that may not be
  // repeated goes only on one that has been idle for a moment at most.
  std::chrono::steady_clock::time_point upstreamIdleSince_;
  bool headPending_ = false;  // a read of the answer's head is in flight
  bool abandonHead_ = false;  // the connection gave up on the answer still being read
  std::optional<boost::asio::steady_timer> headWait_;
  unsigned continueRound_ = 0;
  std::optional<boost::asio::steady_timer> continueWait_;

  // Called by the parsers at each chunk's size line: refuses extensions past the line limit.
  using ChunkCheck = std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)>;
  ChunkCheck reqChunkCheck_;
  ChunkCheck resChunkCheck_;
  bool chunkSeen_ = false;  // the response's first chunk line has been parsed
  bool noBody_ = false;     // a response that has no body whatever its framing lines say
  std::optional<boost::beast::http::request_parser<Body>> req_;
  std::optional<boost::beast::http::request_serializer<Body>> reqSr_;
  std::optional<boost::beast::http::response_parser<Body>> res_;
  // The response as it goes to the client: its own message, so that the parser can fill the next
  // piece of the body while the serializer still sends the previous one.
  std::optional<boost::beast::http::response<Body>> out_;
  std::optional<boost::beast::http::response_serializer<Body>> resSr_;
  std::optional<boost::beast::http::response<boost::beast::http::empty_body>> interim_;
  std::string replyText_;  // the engine's own answer while it is written
  bool replyCloses_ = false;
  std::string upHead_;    // the request's head while it is written to the origin
  std::string downHead_;  // an answer's head while it is written to the client

  // The small piece a request body streams through, made when a body comes and freed when the
  // connection waits for its next request, so that an idle or new connection holds none.
  char* requestPiece();
  void goIdle();
  std::unique_ptr<char[]> reqBuf_;
  ResponsePump<Stream> pump_;

  bool wantBody_ = false;
  bool over_ = false;
  HeldBody kept_;  // the wanted body so far, within the engine's budget
};

using PlainRelay = HttpRelay<boost::beast::tcp_stream>;
using TlsRelay = HttpRelay<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// The members are defined by job in httprelay_*.ipp and instantiated once per stream type, in
// httprelay_plain.cpp and httprelay_tls.cpp; the pump's in responsepump_plain.cpp and
// responsepump_tls.cpp.
extern template class ResponsePump<boost::beast::tcp_stream>;
extern template class ResponsePump<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
extern template class HttpRelay<boost::beast::tcp_stream>;
extern template class HttpRelay<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

}  // namespace engine
