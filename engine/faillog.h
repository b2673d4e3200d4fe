#pragma once

#include <string_view>

#include <boost/system/error_code.hpp>

namespace engine {

// Whether an error is one of a connection's ordinary ends, no fault: the peer closed or reset it, a
// TLS peer left without close_notify, an idle timeout, or our own cancel.
bool ordinaryEnd(const boost::system::error_code& ec);

// Writes a connection's fault to the program's log (rate-limited there): what failed and the
// error's text (none for a refusal of the engine's own, such as a CONNECT it answered 502). A
// connection's ordinary ends are not written.
void logFailure(const boost::system::error_code& ec, const char* what);

// Writes a request the engine answered itself rather than relaying it (rate-limited with the
// faults): the status and why.
void logRefusal(unsigned status, std::string_view why);

}  // namespace engine
