#include "engine/httprelay_upgrade.ipp"

namespace engine {
FETCHORA_RELAY_UPGRADE_MEMBERS(boost::beast::ssl_stream<boost::beast::tcp_stream>)
}  // namespace engine
