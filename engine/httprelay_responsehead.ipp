// The relay's members for the response head (and interim ones) as they go to the client.
// Included by one unit per stream type, each instantiating these members for its stream.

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

#define FETCHORA_RELAY_RESPONSEHEAD_MEMBERS(S) \
  template void HttpRelay<S>::doWriteInterim(); \
  template void HttpRelay<S>::onWriteInterim(beast::error_code ec); \
  template void HttpRelay<S>::doWriteResponseHeader(); \
  template void HttpRelay<S>::onWriteResponseHeader(beast::error_code ec);
