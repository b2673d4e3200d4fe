// HttpRelay over plain TCP: the members of the jobs included here.
#include "engine/httprelay_response.ipp"
#include "engine/httprelay_responsehead.ipp"
#include "engine/httprelay_responsebody.ipp"

namespace engine {
template class HttpRelay<boost::beast::tcp_stream>;
}  // namespace engine
