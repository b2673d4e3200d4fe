#include "engine/httprelay_responsebody.ipp"

namespace engine {
FETCHORA_RELAY_RESPONSEBODY_MEMBERS(boost::beast::tcp_stream)
}  // namespace engine
