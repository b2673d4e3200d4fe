/*
 * Expands the response head member macro for Beast's plain TCP stream.
 */
#include "capture/httprelay_responsehead.ipp"

namespace capture {
FETCHORA_RELAY_RESPONSEHEAD_MEMBERS(boost::beast::tcp_stream)
}  // namespace capture
