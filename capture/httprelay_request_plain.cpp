/*
 * Expands the request member macro for Beast's plain TCP stream.
 */
#include "capture/httprelay_request.ipp"

namespace capture {
FETCHORA_RELAY_REQUEST_MEMBERS(boost::beast::tcp_stream)
}  // namespace capture
