// The forwarding path without sockets: bytes from a client go through what the relay does with
// each request (head read whole and judged, parsed, routed, rewritten, the body read piece by
// piece and written on by the same parser and serializer types), and what would reach the origin
// is read back by a strict framing reader of its own. It is a crash when the origin's bytes do not
// frame as exactly the requests the engine forwarded, or when any of them carries another body
// than the one the strict reader finds in the client's bytes.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include "engine/forwarding.h"
#include "engine/framing.h"
#include "engine/requestroute.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t headerLimit = 64 * 1024;
constexpr std::size_t pieceSize = 4096;  // small pieces, so that bodies cross many of them

// ---- the strict reader: RFC 9112 framing, nothing lenient ----

struct Framed {
  std::string method;
  std::string body;
};

bool isToken(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads one request from data at pos; nothing when it is refused or incomplete. fromClient: as
// the client sent it (what a recipient may accept), else as the origin gets it (one form only).
std::optional<Framed> strictRead(std::string_view data, std::size_t& pos, bool fromClient) {
  std::size_t at = pos;
  if (fromClient)  // empty lines before a request may be ignored (RFC 9112 section 2.2)
    while (data.substr(at, 2) == "\r\n") at += 2;
  std::vector<std::string_view> lines;
  for (;;) {
    std::size_t end = data.find("\r\n", at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = data.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    for (char c : line)
      if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    lines.push_back(line);
  }
  if (lines.empty()) return std::nullopt;
  std::string_view start = lines[0];
  std::size_t sp1 = start.find(' '), sp2 = start.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2 || sp1 == 0) return std::nullopt;
  Framed out;
  out.method = std::string(start.substr(0, sp1));
  for (char c : out.method)
    if (!isToken(c)) return std::nullopt;
  std::string_view version = start.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  std::string te;
  int teLines = 0;
  std::optional<std::uint64_t> length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.front() == ' ' || line.front() == '\t') return std::nullopt;  // folded
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (char c : line.substr(0, colon))
      if (!isToken(c)) return std::nullopt;
    std::string name = lower(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "transfer-encoding") {
      te += (teLines++ ? "," : "") + std::string(value);
    } else if (name == "content-length") {
      // A list of one value repeated may be read as that value (RFC 9110 section 8.6), from a
      // client; what reaches the origin must carry the one value alone.
      std::size_t start = 0;
      int items = 0;
      while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view item = trim(value.substr(start, comma - start));
        start = comma + 1;
        if (item.empty() && fromClient) continue;  // empty list elements are ignored (section 5.6.1)
        // Leading zeros say nothing about the length; at the origin the value stands plain.
        std::string_view digits = item;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        if (digits.size() != item.size() && !fromClient) return std::nullopt;
        if (item.empty() || digits.size() > 18 || (++items > 1 && !fromClient)) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : digits) {
          if (c < '0' || c > '9') return std::nullopt;
          n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (length && *length != n) return std::nullopt;
        if (length && !fromClient) return std::nullopt;  // repeated lines, at the origin
        length = n;
      }
    }
  }
  if (teLines > 0) {
    // The codings as a list: empty elements count for nothing (RFC 9110 section 5.6.1).
    std::string codings;
    for (std::size_t from = 0; from <= te.size();) {
      std::size_t comma = te.find(',', from);
      if (comma == std::string::npos) comma = te.size();
      const std::string element = lower(trim(std::string_view(te).substr(from, comma - from)));
      if (!element.empty()) codings += (codings.empty() ? "" : ",") + element;
      from = comma + 1;
    }
    if (length || version == "HTTP/1.0" || codings != "chunked") return std::nullopt;
    for (;;) {
      std::size_t end = data.find("\r\n", at);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view sizeLine = data.substr(at, end - at);
      std::size_t semi = sizeLine.find(';');
      std::string_view hex = sizeLine.substr(0, semi);
      // Blanks may stand before an extension's ";" (BWS).
      if (semi != std::string_view::npos)
        while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.remove_suffix(1);
      // Leading zeros are allowed (1*HEXDIG) and say nothing about the size.
      std::string_view significant = hex;
      while (significant.size() > 1 && significant.front() == '0') significant.remove_prefix(1);
      if (hex.empty() || significant.size() > 15) return std::nullopt;
      std::uint64_t size = 0;
      for (char c : hex) {
        int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f')                  ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')                  ? c - 'A' + 10
                                                              : -1;
        if (digit < 0) return std::nullopt;
        size = size * 16 + static_cast<std::uint64_t>(digit);
      }
      at = end + 2;
      if (size == 0) {
        // Trailer fields, then the empty line.
        for (;;) {
          std::size_t lineEnd = data.find("\r\n", at);
          if (lineEnd == std::string_view::npos) return std::nullopt;
          bool empty = lineEnd == at;
          at = lineEnd + 2;
          if (empty) break;
        }
        break;
      }
      if (data.size() - at < size + 2 || data.substr(at + size, 2) != "\r\n") return std::nullopt;
      out.body.append(data.substr(at, size));
      at += size + 2;
    }
  } else if (length) {
    if (data.size() - at < *length) return std::nullopt;
    out.body = std::string(data.substr(at, *length));
    at += *length;
  }
  pos = at;
  return out;
}

// ---- the engine's side: the relay's steps for each request, in memory ----

struct Forwarded {
  std::string toOrigin;
  std::vector<std::string> bodies;  // as the engine's parser read them from the client
  std::vector<std::string> methods;
};

void serialize(http::request_serializer<http::buffer_body>& sr, std::string& out, beast::error_code& ec) {
  while (!sr.is_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
    if (ec == http::error::need_buffer) {
      ec = {};
      return;
    }
    if (ec) return;
  }
}

Forwarded forward(std::string_view client, const engine::Origin* origin) {
  Forwarded out;
  std::size_t pos = 0;
  std::vector<char> piece(pieceSize);
  while (pos < client.size()) {
    std::string_view data = client.substr(pos);
    std::size_t end = engine::headEnd(data);
    if (end == 0) break;  // incomplete (or garbage, or past the limit): nothing is forwarded
    if (end > headerLimit) break;
    http::request_parser<http::buffer_body> parser;
    auto chunkCheck = engine::checkChunkLine;  // as the relay refuses overlong chunk lines
    parser.on_chunk_header(chunkCheck);
    parser.header_limit(headerLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (engine::parseJudgedHead(data.substr(0, end), true, parser)) break;  // 400
    pos += end;
    auto& msg = parser.get();
    bool keepAlive = msg.keep_alive();
    engine::RequestRoute route = engine::routeRequest(engine::asView(msg.method_string()),
                                                        engine::asView(msg.target()), 7768, origin);
    if (route.kind != engine::RequestRoute::Kind::Forward) break;
    engine::ForwardedRequest rewritten = engine::rewriteForOrigin(msg, route, origin != nullptr, false);
    std::string sent;
    std::string body;
    http::request_serializer<http::buffer_body> sr(msg);
    beast::error_code ec;
    // The head first, as async_write_header sends it.
    msg.body().data = nullptr;
    msg.body().size = 0;
    msg.body().more = !parser.is_done();
    sr.split(true);
    while (!sr.is_header_done() && !ec) {
      sr.next(ec, [&](beast::error_code&, const auto& buffers) {
        std::size_t n = 0;
        for (auto b : beast::buffers_range_ref(buffers)) {
          sent.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
        sr.consume(n);
      });
    }
    if (ec) __builtin_trap();
    bool complete = true;
    while (!parser.is_done()) {
      // One piece at a time, as the relay reads the client's body and writes it on.
      msg.body().data = piece.data();
      msg.body().size = piece.size();
      std::size_t used = parser.put(asio::buffer(client.data() + pos, client.size() - pos), ec);
      pos += used;
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::need_more && pos < client.size()) ec = {};
      std::size_t n = piece.size() - msg.body().size;
      if (ec || (used == 0 && n == 0)) {
        complete = false;  // the client's body breaks off or is malformed: the connection ends
        break;
      }
      // As the relay does: a step that gave no body bytes reads on; the piece goes on otherwise,
      // and the last one (perhaps empty) ends the body.
      if (n == 0 && !parser.is_done()) continue;
      body.append(piece.data(), n);
      msg.body().data = n ? piece.data() : nullptr;
      msg.body().size = n;
      msg.body().more = !parser.is_done();
      serialize(sr, sent, ec);
      if (ec) __builtin_trap();
    }
    if (parser.is_done() && !sr.is_done()) {
      // A request whose head said it has no body.
      msg.body().data = nullptr;
      msg.body().size = 0;
      msg.body().more = false;
      serialize(sr, sent, ec);
      if (ec) __builtin_trap();
    }
    if (!complete) break;
    out.toOrigin += sent;
    out.bodies.push_back(body);
    out.methods.push_back(std::string(engine::asView(msg.method_string())));
    if (rewritten.websocket || !keepAlive) break;  // a tunnel or a closing connection follows
  }
  return out;
}

void check(std::string_view client, const engine::Origin* origin) {
  Forwarded forwarded = forward(client, origin);
  // The origin reads exactly the requests the engine forwarded, and nothing beyond them.
  std::size_t at = 0;
  for (std::size_t i = 0; i < forwarded.bodies.size(); ++i) {
    auto framed = strictRead(forwarded.toOrigin, at, false);
    if (!framed) __builtin_trap();
    if (framed->body != forwarded.bodies[i] || framed->method != forwarded.methods[i]) __builtin_trap();
  }
  if (at != forwarded.toOrigin.size()) __builtin_trap();
  // And the client's bytes frame the same way for a strict reader: what the engine forwarded is
  // what the client sent, request by request.
  at = 0;
  for (std::size_t i = 0; i < forwarded.bodies.size(); ++i) {
    auto framed = strictRead(client, at, true);
    if (!framed) __builtin_trap();
    if (framed->body != forwarded.bodies[i]) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes, nullptr);  // plain: absolute-form requests to the proxy
  engine::Origin origin{"shop.test", 443};
  check(bytes, &origin);  // inside a decrypted tunnel
  return 0;
}
