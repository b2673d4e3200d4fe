// The relay's members for the request as it goes to the origin: its head and its body.
// Defined once for both stream types; the units httprelay_plain_*.cpp and httprelay_tls_*.cpp instantiate them.

#include "engine/httprelay_impl.h"

namespace engine {

using namespace relay;

template <class Stream>
void HttpRelay<Stream>::doWriteRequestHeader() {
  // The origin decides on the body, unless it is known to speak HTTP/1.0, which has no 100: then
  // the engine answers 100 at once (RFC 9110 section 10.1.1).
  auto& msg = req_->get();
  forwardExpect_ = expectContinue_ && !req_->is_done() && !(reused_ && upstreamHttp10_);
  if (forwardExpect_) msg.set(http::field::expect, "100-continue");
  else msg.erase(http::field::expect);
  reqSr_.emplace(msg);
  beast::get_lowest_layer(*upstream_).expires_after(ctx_->options.transferTimeout);
  http::async_write_header(*upstream_, *reqSr_,
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onWriteRequestHeader(ec);
                           });
}

template <class Stream>
void HttpRelay<Stream>::onWriteRequestHeader(beast::error_code ec) {
  if (ec) {
    if (mayRetry()) {
      retried_ = true;
      return doDial();
    }
    return upstreamClosed();
  }
  if (!req_->is_done()) {
    if (forwardExpect_) return awaitContinue();
    // The answer is read while the body goes up; its read has no timeout of its own until the
    // upload has ended.
    uploading_ = true;
    doReadResponseHeader(false);
  }
  if (expectContinue_ && !req_->is_done()) return doContinue();
  doRequestBodyStep();
}

template <class Stream>
void HttpRelay<Stream>::awaitContinue() {
  awaitingContinue_ = true;
  unsigned round = ++continueRound_;
  if (!continueWait_) continueWait_.emplace(home_);
  continueWait_->expires_after(continueWaitTime);
  continueWait_->async_wait([self = this->shared_from_this(), round](beast::error_code ec) {
    if (ec || !self->awaitingContinue_ || round != self->continueRound_) return;
    // No word from the origin (an HTTP/1.0 one, say): the engine's own 100, and the upload begins
    // while the answer is still read; a 100 that comes later is dropped.
    self->stopAwaitingContinue();
    self->uploading_ = true;
    self->doContinue();
  });
  doReadResponseHeader();
}

template <class Stream>
void HttpRelay<Stream>::stopAwaitingContinue() {
  awaitingContinue_ = false;
  ++continueRound_;
  if (continueWait_) continueWait_->cancel();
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
  if (answerEarly()) return;
  if (ec == http::error::need_buffer) ec = {};
  if (ec && uploading_ && headPending_) {
    // The origin stopped taking the body; its answer may still be on its way.
    uploading_ = false;
    over_ = true;
    kept_.clear();
    clientKeepAlive_ = false;
    linger_ = true;
    return waitForAnswer();
  }
  if (ec) return upstreamClosed();
  if (!reqSr_->is_done()) return doRequestBodyStep();
  if (resending_) {
    // Delivered already, the first time it went.
    resending_ = false;
    over_ = true;
  }
  if (!over_) {
    std::string body;
    BudgetShare share;
    if (wantBody_) body = kept_.take(share);
    // On a kept connection the body is kept until the answer begins, within the budget.
    if (wantBody_ && reused_ && !retried_ && requestHasBody_ && resendShare_.grow(body.size())) {
      resendBody_ = body;
      resendHeld_ = true;
    }
    ctx_->deliver(Exchange::Kind::Request, route_.url, std::move(body), std::move(share),
                  wantBody_ ? sv(req_->get()[http::field::content_encoding]) : std::string_view());
  }
  over_ = false;
  kept_.clear();
  if (!uploading_) return doReadResponseHeader();
  uploading_ = false;
  if (headError_) return onReadResponseHeader(*headError_, 0);
  waitForAnswer();
}

template <class Stream>
void HttpRelay<Stream>::waitForAnswer() {
  // The read of the answer's head runs on from the upload; from now on it has transferTimeout.
  if (!headPending_) return;
  if (!headWait_) headWait_.emplace(home_);
  headWait_->expires_after(ctx_->options.transferTimeout);
  headWait_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
    if (ec || !self->headPending_ || !self->upstream_) return;
    self->headTimedOut_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(*self->upstream_).socket().cancel(ignored);
  });
}

template <class Stream>
bool HttpRelay<Stream>::answerEarly() {
  // Called first by every step of the upload: once a final answer has come, the upload stops
  // here and the answer goes to the client, after which the connection closes.
  if (!earlyHead_) return false;
  earlyHead_ = false;
  uploading_ = false;
  over_ = true;
  kept_.clear();
  clientKeepAlive_ = false;
  upstreamKeepAlive_ = false;
  linger_ = true;
  onReadResponseHeader({}, earlyLength_);
  return true;
}

}  // namespace engine
