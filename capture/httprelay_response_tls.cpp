/*
 * Expands the response member macro for Beast's TLS stream over TCP.
 */
#include "capture/httprelay_response.ipp"

namespace capture {
FETCHORA_RELAY_RESPONSE_MEMBERS(boost::beast::ssl_stream<boost::beast::tcp_stream>)
}  // namespace capture
