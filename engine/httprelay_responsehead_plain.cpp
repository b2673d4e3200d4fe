#include "engine/httprelay_responsehead.ipp"

namespace engine {
FETCHORA_RELAY_RESPONSEHEAD_MEMBERS(boost::beast::tcp_stream)
}  // namespace engine
