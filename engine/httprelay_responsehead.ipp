// The relay's members for the response head (and interim ones) as they go to the client.
// Defined once for both stream types; the units httprelay_plain_*.cpp and httprelay_tls_*.cpp instantiate them.

#include "engine/httprelay_impl.h"

namespace engine {

using namespace relay;

template <class Stream>
void HttpRelay<Stream>::doWriteInterim() {
  beast::get_lowest_layer(client_).expires_after(ctx_->options.transferTimeout);
  http::async_write(client_, *interim_,
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->onWriteInterim(ec);
                    });
}

template <class Stream>
void HttpRelay<Stream>::onWriteInterim(beast::error_code ec) {
  if (ec) return fail(ec, "write interim response");
  if (awaitingContinue_) return awaitContinue();
  doReadResponseHeader();
}

template <class Stream>
void HttpRelay<Stream>::doWriteResponseHeader() {
  out_.emplace(res_->get().base());
  if (clientHttp10_ && !noBody_ && out_->chunked()) out_->chunked(false);
  resSr_.emplace(*out_);
  beast::get_lowest_layer(client_).expires_after(ctx_->options.transferTimeout);
  http::async_write_header(client_, *resSr_,
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onWriteResponseHeader(ec);
                           });
}

template <class Stream>
void HttpRelay<Stream>::onWriteResponseHeader(beast::error_code ec) {
  if (ec) return fail(ec, "write response header");
  if (noBody_) return finishExchange();
  startResponseBody();
}

}  // namespace engine
