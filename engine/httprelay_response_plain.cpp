#include "engine/httprelay_response.ipp"

namespace engine {
FETCHORA_RELAY_RESPONSE_MEMBERS(boost::beast::tcp_stream)
}  // namespace engine
