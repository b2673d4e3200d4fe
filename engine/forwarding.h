#pragma once
// The forwarding decision for one request, without sockets: its head judged and parsed, and
// rewritten into the head the origin gets. The relay uses these on its connections; the fuzz
// target drives them with bytes in memory.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "engine/framing.h"
#include "engine/requestroute.h"

namespace engine {

inline std::string_view asView(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The longest chunk extension a chunk's size line may carry, in either direction.
inline constexpr std::size_t chunkLineLimit = 4 * 1024;

// Refuses a chunk whose size line passes the limit; a parser's chunk-header callback.
inline void checkChunkLine(std::uint64_t, boost::beast::string_view extensions, boost::beast::error_code& ec) {
  if (extensions.size() > chunkLineLimit) ec = boost::beast::http::error::bad_chunk_extension;
}

// Whether the comma-separated list holds token (given in lower case), letter case aside.
inline bool hasToken(std::string_view list, std::string_view token) {
  for (std::string_view item : listItems(list)) {
    if (item.size() != token.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < item.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(item[i])) == token[i];
    if (same) return true;
  }
  return false;
}

// Fields that describe one hop, not the message, do not travel on (RFC 9110 section 7.6.1).
template <class Fields>
void dropHopFields(Fields& fields, bool keepUpgrade) {
  namespace http = boost::beast::http;
  std::string connection(asView(fields[http::field::connection]));
  std::vector<std::string> named;
  for (std::string_view item : listItems(connection)) named.emplace_back(item);
  for (const std::string& name : named) {
    if (keepUpgrade && hasToken(name, "upgrade")) continue;
    // The framing fields stay whatever a Connection line says; the relay depends on them.
    if (hasToken(name, "transfer-encoding") || hasToken(name, "content-length")) continue;
    fields.erase(name);
  }
  fields.erase(http::field::connection);
  fields.erase(http::field::keep_alive);
  fields.erase(http::field::proxy_connection);
  fields.erase(http::field::proxy_authorization);
  fields.erase(http::field::proxy_authenticate);
  fields.erase(http::field::te);
  if (!keepUpgrade) fields.erase(http::field::upgrade);
}

// Judges the framing of a whole head (as headEnd measured it) and parses what passes into
// parser; nullptr, or why it was refused or did not parse as one head.
template <class Parser>
const char* parseJudgedHead(std::string_view head, bool request, Parser& parser) {
  HeadCheck check = checkHead(head, request);
  if (!check.ok) return check.why;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(check.head), ec);
  return !ec && parser.is_header_done() ? nullptr : "not one head";
}

// What the rewriting found out about a request on its way to the origin.
struct ForwardedRequest {
  bool websocket = false;         // an upgrade to a WebSocket, to become a tunnel on 101
  bool expectContinue = false;    // Expect: 100-continue, which the relay passes on as it sees fit
  bool otherExpectation = false;  // an expectation the engine cannot meet (answered 417)
};

// Rewrites a parsed request head (routed as Forward) into the head its origin gets: hop fields
// dropped, origin-form target (absolute form when viaProxy, for a plain request to an upstream
// proxy), HTTP/1.1, and the Host of the URI's authority when the request came in absolute form.
template <bool isRequest, class Fields>
ForwardedRequest rewriteForOrigin(boost::beast::http::header<isRequest, Fields>& msg,
                                  const RequestRoute& route, bool tls, bool viaProxy) {
  namespace http = boost::beast::http;
  ForwardedRequest out;
  out.websocket = hasToken(asView(msg[http::field::connection]), "upgrade") &&
                  hasToken(asView(msg[http::field::upgrade]), "websocket");
  auto [first, last] = msg.equal_range(http::field::expect);
  for (auto line = first; line != last; ++line) {
    for (std::string_view item : listItems(asView(line->value()))) {
      if (hasToken(item, "100-continue")) out.expectContinue = true;
      else out.otherExpectation = true;
    }
  }
  bool absoluteForm = msg.target().empty() || msg.target().front() != '/';
  dropHopFields(msg, out.websocket);
  msg.erase(http::field::expect);
  bool absoluteOut = !tls && !out.websocket && viaProxy;
  msg.target(absoluteOut ? route.url : route.target);
  msg.version(11);
  if (out.websocket) msg.set(http::field::connection, "Upgrade");
  // The authority of an absolute URI stands for the Host (RFC 9112 section 3.2.2), so that the
  // origin sees the host the URL names.
  if (absoluteForm || msg.find(http::field::host) == msg.end()) {
    bool defaultPort = route.port == (tls ? 443 : 80);
    msg.set(http::field::host, defaultPort ? route.host : route.host + ":" + std::to_string(route.port));
  }
  return out;
}

}  // namespace engine
