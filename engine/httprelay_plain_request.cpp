// HttpRelay over plain TCP: the members of the jobs included here.
#include "engine/httprelay_request.ipp"
#include "engine/httprelay_requestbody.ipp"
#include "engine/httprelay_requestsend.ipp"
#include "engine/httprelay_reply.ipp"
#include "engine/httprelay_upgrade.ipp"
#include "engine/httprelay_tlsbatch.ipp"

namespace engine {
template class HttpRelay<boost::beast::tcp_stream>;
}  // namespace engine
