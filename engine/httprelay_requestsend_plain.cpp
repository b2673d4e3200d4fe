#include "engine/httprelay_requestsend.ipp"

namespace engine {
FETCHORA_RELAY_REQUESTSEND_MEMBERS(boost::beast::tcp_stream)
}  // namespace engine
