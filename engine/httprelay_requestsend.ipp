// The relay's members for the request as it goes to the origin: its head and its body.
// Defined once for both stream types; httprelay_plain.cpp and httprelay_tls.cpp instantiate them.

#include "engine/httprelay_impl.h"

namespace engine {

using namespace relay;

template <class Stream>
void HttpRelay<Stream>::doWriteRequestHeader() {
  // The origin decides on the body, unless it is known to speak HTTP/1.0, which has no 100: then
  // the engine answers 100 at once (RFC 9110 section 10.1.1).
  auto& msg = req_->get();
  rq_.forwardExpect = rq_.expectContinue && !req_->is_done() && !(reused_ && upstreamHttp10_);
  if (rq_.forwardExpect) msg.set(http::field::expect, "100-continue");
  else msg.erase(http::field::expect);
  reqSr_.emplace(msg);
  upHead_ = takeHead(*reqSr_);
  beast::get_lowest_layer(*upstream_).expires_after(ctx_->options.transferTimeout);
  asio::async_write(*upstream_, asio::buffer(upHead_), resume(&HttpRelay::onWriteRequestHeader));
}

template <class Stream>
void HttpRelay<Stream>::onWriteRequestHeader(beast::error_code ec) {
  if (ec) {
    if (mayRetry()) {
      rq_.retried = true;
      return doDial();
    }
    return upstreamClosed();
  }
  if (!req_->is_done()) {
    if (rq_.forwardExpect) return awaitContinue();
    // The answer is read while the body goes up; its read has no timeout of its own until the
    // upload has ended.
    rq_.uploading = true;
    doReadResponseHeader(false);
  }
  if (rq_.expectContinue && !req_->is_done()) return doContinue();
  doRequestBodyStep();
}

template <class Stream>
void HttpRelay<Stream>::awaitContinue() {
  rq_.awaitingContinue = true;
  unsigned round = ++continueRound_;
  if (!continueWait_) continueWait_.emplace(home_);
  continueWait_->expires_after(continueWaitTime);
  continueWait_->async_wait([self = this->shared_from_this(), round](beast::error_code ec) {
    if (ec || !self->rq_.awaitingContinue || round != self->continueRound_) return;
    // No word from the origin (an HTTP/1.0 one, say): the engine's own 100, and the upload begins
    // while the answer is still read; a 100 that comes later is dropped.
    self->stopAwaitingContinue();
    self->rq_.uploading = true;
    self->doContinue();
  });
  doReadResponseHeader();
}

template <class Stream>
void HttpRelay<Stream>::stopAwaitingContinue() {
  rq_.awaitingContinue = false;
  ++continueRound_;
  if (continueWait_) continueWait_->cancel();
}

template <class Stream>
void HttpRelay<Stream>::doWriteRequestBody() {
  beast::get_lowest_layer(*upstream_).expires_after(ctx_->options.transferTimeout);
  http::async_write(*upstream_, *reqSr_, resume(&HttpRelay::onWriteRequestBody));
}

template <class Stream>
void HttpRelay<Stream>::onWriteRequestBody(beast::error_code ec) {
  if (answerEarly()) return;
  if (ec == http::error::need_buffer) ec = {};
  if (ec && rq_.uploading && headPending_) {
    // The origin stopped taking the body; its answer may still be on its way.
    rq_.uploading = false;
    over_ = true;
    kept_.clear();
    clientKeepAlive_ = false;
    rq_.linger = true;
    return waitForAnswer();
  }
  if (ec) return upstreamClosed();
  if (!reqSr_->is_done()) return doRequestBodyStep();
  if (rq_.resending) {
    // Delivered already, the first time it went.
    rq_.resending = false;
    over_ = true;
  }
  if (!over_) {
    std::string body;
    BudgetShare share;
    if (wantBody_) body = kept_.take(share);
    // On a kept connection the body is kept until the answer begins, within the budget.
    if (wantBody_ && reused_ && !rq_.retried && rq_.hasBody && rq_.resendShare.grow(body.size())) {
      rq_.resendBody = body;
      rq_.resendHeld = true;
    }
    ctx_->deliver(Exchange::Kind::Request, rq_.route.url, std::move(body), std::move(share),
                  wantBody_ ? sv(req_->get()[http::field::content_encoding]) : std::string_view());
  }
  over_ = false;
  kept_.clear();
  if (!rq_.uploading) return doReadResponseHeader();
  rq_.uploading = false;
  if (rq_.headError) return onReadResponseHeader(*rq_.headError, 0);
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
    self->rq_.headTimedOut = true;
    beast::error_code ignored;
    beast::get_lowest_layer(*self->upstream_).socket().cancel(ignored);
  });
}

template <class Stream>
bool HttpRelay<Stream>::answerEarly() {
  // Called first by every step of the upload: once a final answer has come, the upload stops
  // here and the answer goes to the client, after which the connection closes.
  if (!rq_.earlyHead) return false;
  rq_.earlyHead = false;
  rq_.uploading = false;
  over_ = true;
  kept_.clear();
  clientKeepAlive_ = false;
  upstreamKeepAlive_ = false;
  rq_.linger = true;
  onReadResponseHeader({}, rq_.earlyLength);
  return true;
}

}  // namespace engine
