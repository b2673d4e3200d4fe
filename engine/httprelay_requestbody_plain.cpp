#include "engine/httprelay_requestbody.ipp"

namespace engine {
FETCHORA_RELAY_REQUESTBODY_MEMBERS(boost::beast::tcp_stream)
}  // namespace engine
