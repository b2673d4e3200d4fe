#include "engine/httprelay_tlsbatch.ipp"

namespace engine {
FETCHORA_RELAY_TLSBATCH_MEMBERS(boost::beast::tcp_stream)
}  // namespace engine
