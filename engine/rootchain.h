#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Whether a server's certificate chain (DER, leaf first, as the server sent it) is one the capture
// engine made for host: its last certificate is exactly the root (PEM) and the leaf verifies up to
// that root for host, with times, purpose and name checked. A browser that does not trust the root
// may accept such a chain and nothing else.
bool chainEndsInRoot(const std::vector<std::string>& chainDer, std::string_view rootPem,
                     std::string_view host);

}  // namespace engine
