/*
 * Expands the request body member macro for Beast's TLS stream over TCP.
 */
#include "capture/httprelay_requestbody.ipp"

namespace capture {
FETCHORA_RELAY_REQUESTBODY_MEMBERS(boost::beast::ssl_stream<boost::beast::tcp_stream>)
}  // namespace capture
