/*
 * Expands the request send member macro for Beast's TLS stream over TCP.
 */
#include "capture/httprelay_requestsend.ipp"

namespace capture {
FETCHORA_RELAY_REQUESTSEND_MEMBERS(boost::beast::ssl_stream<boost::beast::tcp_stream>)
}  // namespace capture
