// The response pump over TLS: every member, instantiated here alone.
#include "engine/responsepump.ipp"

namespace engine {
template class ResponsePump<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
}  // namespace engine
