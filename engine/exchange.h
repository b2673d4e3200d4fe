#pragma once
// What the engine and its callers share: a captured exchange and the handler that receives it,
// apart from the Engine class so that the engine's own parts speak of exchanges without it.

#include <functional>
#include <string>
#include <string_view>

namespace engine {

// One captured exchange as the page analysis sees it.
//   Request: a request, body = the request body
//   Response: a response, body = the response body, decoded from gzip, deflate, br and zstd
//   WebSocket: a WebSocket upgrade that became a tunnel; body empty
// The body is empty when the start options' body filter did not want it.
struct Exchange {
  enum class Kind { Request, Response, WebSocket };
  Kind kind;
  std::string url;
  std::string body;
};

// How a kind is written where exchanges are printed: "send", "recv", "websocket".
std::string_view kindName(Exchange::Kind kind);

using Handler = std::function<void(const Exchange&)>;

}  // namespace engine
