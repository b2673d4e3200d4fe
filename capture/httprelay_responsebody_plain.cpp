/*
 * Expands the response body member macro for Beast's plain TCP stream.
 */
#include "capture/httprelay_responsebody.ipp"

namespace capture {
FETCHORA_RELAY_RESPONSEBODY_MEMBERS(boost::beast::tcp_stream)
}  // namespace capture
