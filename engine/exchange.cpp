#include "engine/exchange.h"

namespace engine {

std::string_view kindName(Exchange::Kind kind) {
  switch (kind) {
    case Exchange::Kind::Request:
      return "send";
    case Exchange::Kind::Response:
      return "recv";
    case Exchange::Kind::WebSocket:
      return "websocket";
  }
  return {};
}

}  // namespace engine
