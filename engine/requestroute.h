#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

// Where a connection to the engine was opened for: the host and port of a decrypted CONNECT.
struct Origin {
  std::string host;
  std::uint16_t port = 443;
};

// What the engine does with one request head. Pure, so the parser and the routing can be fuzzed
// and tested without a network.
struct RequestRoute {
  enum class Kind {
    Bad,              // answer 400 and close
    Connect,          // open a tunnel to host:port
    Forward,          // pass on to host:port with target, reported under url
    CertificatePage,  // the engine's own page
    CertificateFile,  // the root certificate for download
    NotFound,         // another path on the engine itself
  };
  Kind kind = Kind::Bad;
  std::string host;
  std::uint16_t port = 0;
  std::string target;  // origin-form: path and query
  std::string url;     // full URL as the handler sees it
};

// Splits "host:port" or "[v6]:port"; the host is lowered. Nothing for anything that is not a plain
// host name or IP literal, so no odd byte of a peer reaches a resolver or a certificate.
std::optional<std::pair<std::string, std::uint16_t>> parseAuthority(std::string_view authority,
                                                                    std::uint16_t defaultPort);

// origin is set on a decrypted TLS connection and fixes where its requests go.
RequestRoute routeRequest(std::string_view method, std::string_view target,
                          std::uint16_t enginePort, const Origin* origin);

// Whether the Host field of a request inside a decrypted tunnel names the tunnel's own origin
// (the port defaults to 443), so that a request cannot reach one host reported as another.
bool hostNamesOrigin(std::string_view host, const Origin& origin);

// Whether a Host field names the engine itself: 127.0.0.1:PORT or localhost:PORT.
bool isEngineHost(std::string_view host, std::uint16_t enginePort);

// The name a leaf certificate may be made for, lowered and without a trailing dot: a host name of
// letters, digits and hyphens (labels of 1 to 63 bytes that neither start nor end with a hyphen, at
// most 253 bytes, the last label not all digits), or, when literalAllowed (a CONNECT's target, never
// a client's SNI), an IP literal, an IPv6 one bracketed or not (returned bare). Empty when refused.
std::string leafName(std::string_view name, bool literalAllowed);

constexpr const char* certificateFilePath = "/fetchora-root.crt";

}  // namespace engine
