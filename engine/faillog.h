#pragma once

#include <boost/system/error_code.hpp>

namespace engine {

// Writes a connection's fault to the program's log (rate-limited there): what failed and the
// error's text (none for a refusal of the engine's own, such as a CONNECT it answered 502). The ordinary ends of a connection (the peer closed or reset it, a TLS peer left
// without close_notify, an idle timeout, our own cancel) are no faults and are not written.
void logFailure(const boost::system::error_code& ec, const char* what);

}  // namespace engine
