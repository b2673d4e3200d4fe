// HttpRelay over plain TCP: every member, instantiated here alone.
#include "engine/httprelay_request.ipp"
#include "engine/httprelay_requestbody.ipp"
#include "engine/httprelay_requestsend.ipp"
#include "engine/httprelay_reply.ipp"
#include "engine/httprelay_response.ipp"
#include "engine/httprelay_responsehead.ipp"
#include "engine/httprelay_upgrade.ipp"

namespace engine {
template class HttpRelay<boost::beast::tcp_stream>;
}  // namespace engine
