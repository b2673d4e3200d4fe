// The response pump over plain TCP: every member, instantiated here alone.
#include "engine/responsepump.ipp"

namespace engine {
template class ResponsePump<boost::beast::tcp_stream>;
}  // namespace engine
