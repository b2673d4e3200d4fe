// Bytes from a client into the request parser and the engine's routing, as a connection to the
// engine would see them, plain and inside a decrypted tunnel; and response bodies into the decoder.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "engine/bodydecoder.h"
#include "engine/requestroute.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t used = 0;
  while (used < bytes.size()) {
    // One request head after another, as on a kept-alive connection.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    boost::beast::error_code ec;
    std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec || n == 0 || !parser.is_header_done()) break;
    used += n;
    auto& msg = parser.get();
    std::string_view method(msg.method_string().data(), msg.method_string().size());
    std::string_view target(msg.target().data(), msg.target().size());
    engine::RequestRoute plain = engine::routeRequest(method, target, 7768, nullptr);
    if (plain.kind == engine::RequestRoute::Kind::Forward) {
      // Whatever routes must carry a clean target and a URL a handler can trust.
      for (char c : plain.target)
        if (static_cast<unsigned char>(c) <= 0x20) __builtin_trap();
      if (plain.target.empty() || plain.target.front() != '/') __builtin_trap();
    }
    engine::Origin origin{"shop.test", 443};
    engine::routeRequest(method, target, 7768, &origin);
    engine::parseAuthority(target, 80);
    if (!parser.is_done()) break;  // a body follows; the relay streams it, nothing to route
  }
  // The same bytes as a response body under each coding, with a small cap.
  for (const char* coding : {"gzip", "deflate", "br", "zstd", "gzip, br"}) {
    auto decoded = engine::decodeBody(coding, std::string(bytes), 1 << 20);
    if (decoded && decoded->size() > (1u << 20)) __builtin_trap();
  }
  return 0;
}
