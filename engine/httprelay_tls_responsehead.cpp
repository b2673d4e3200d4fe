// HttpRelay over TLS: the members of the jobs included here.
#include "engine/httprelay_responsehead.ipp"

namespace engine {
template class HttpRelay<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
}  // namespace engine
