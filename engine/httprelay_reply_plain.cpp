#include "engine/httprelay_reply.ipp"

namespace engine {
FETCHORA_RELAY_REPLY_MEMBERS(boost::beast::tcp_stream)
}  // namespace engine
