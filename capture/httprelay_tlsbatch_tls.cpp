/*
 * Expands the TLS batch member macro for Beast's TLS stream over TCP.
 */
#include "capture/httprelay_tlsbatch.ipp"

namespace capture {
FETCHORA_RELAY_TLSBATCH_MEMBERS(boost::beast::ssl_stream<boost::beast::tcp_stream>)
}  // namespace capture
