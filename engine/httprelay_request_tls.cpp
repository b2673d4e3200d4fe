#include "engine/httprelay_request.ipp"

namespace engine {
FETCHORA_RELAY_REQUEST_MEMBERS(boost::beast::ssl_stream<boost::beast::tcp_stream>)
}  // namespace engine
