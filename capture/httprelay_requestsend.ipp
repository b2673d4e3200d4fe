// The relay's members for the request as it goes to the origin: its head and its body.
// Included by one unit per stream type, each instantiating these members for its stream.

#include "capture/httprelay_impl.h"

namespace capture {

using namespace relay;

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
    BudgetShare share;
    if (wantBody_) body = kept_.take(share);
    ctx_->deliver("send", route_.url, std::move(body), std::move(share),
                  wantBody_ ? sv(req_->get()[http::field::content_encoding]) : std::string_view());
  }
  over_ = false;
  kept_.clear();
  doReadResponseHeader();
}

}  // namespace capture

#define FETCHORA_RELAY_REQUESTSEND_MEMBERS(S) \
  template void HttpRelay<S>::doWriteRequestHeader(); \
  template void HttpRelay<S>::onWriteRequestHeader(beast::error_code ec); \
  template void HttpRelay<S>::doWriteRequestBody(); \
  template void HttpRelay<S>::onWriteRequestBody(beast::error_code ec);
