// The relay's members for the response head (and interim ones) as they go to the client.
// Defined once for both stream types; httprelay_plain.cpp and httprelay_tls.cpp instantiate them.

#include "engine/httprelay_impl.h"

namespace engine {

using namespace relay;

template <class Stream>
void HttpRelay<Stream>::doWriteInterim() {
  http::response_serializer<http::empty_body> serializer(*interim_);
  downHead_ = takeHead(serializer);
  beast::get_lowest_layer(client_).expires_after(ctx_->options.transferTimeout);
  asio::async_write(client_, asio::buffer(downHead_), resume(&HttpRelay::onWriteInterim));
}

template <class Stream>
void HttpRelay<Stream>::onWriteInterim(beast::error_code ec) {
  if (ec) return fail(ec, "write interim response");
  if (rq_.awaitingContinue) return awaitContinue();
  doReadResponseHeader();
}

template <class Stream>
void HttpRelay<Stream>::doWriteResponseHeader() {
  out_.emplace(res_->get().base());
  if (rq_.clientHttp10 && !noBody_ && out_->chunked()) out_->chunked(false);
  resSr_.emplace(*out_);
  downHead_ = takeHead(*resSr_);
  beast::get_lowest_layer(client_).expires_after(ctx_->options.transferTimeout);
  asio::async_write(client_, asio::buffer(downHead_), resume(&HttpRelay::onWriteResponseHeader));
}

template <class Stream>
void HttpRelay<Stream>::onWriteResponseHeader(beast::error_code ec) {
  if (ec) return fail(ec, "write response header");
  if (noBody_) return finishExchange();
  pump_.start();
}

}  // namespace engine
