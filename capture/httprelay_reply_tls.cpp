/*
 * Expands the reply member macro for Beast's TLS stream over TCP.
 */
#include "capture/httprelay_reply.ipp"

namespace capture {
FETCHORA_RELAY_REPLY_MEMBERS(boost::beast::ssl_stream<boost::beast::tcp_stream>)
}  // namespace capture
