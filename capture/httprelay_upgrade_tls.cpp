/*
 * Expands the upgrade member macro for Beast's TLS stream over TCP.
 */
#include "capture/httprelay_upgrade.ipp"

namespace capture {
FETCHORA_RELAY_UPGRADE_MEMBERS(boost::beast::ssl_stream<boost::beast::tcp_stream>)
}  // namespace capture
