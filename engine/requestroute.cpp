#include "engine/requestroute.h"

#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace engine {

namespace {

bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

bool isV6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

bool cleanTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool isEngineItself(const std::string& host, std::uint16_t port, std::uint16_t enginePort) {
  return port == enginePort && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

std::string authorityText(const std::string& host, std::uint16_t port, std::uint16_t defaultPort) {
  if (port == defaultPort) return host;
  return host + ":" + std::to_string(port);
}

RequestRoute local(std::string_view target) {
  RequestRoute route;
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/") route.kind = RequestRoute::Kind::CertificatePage;
  else if (path == certificateFilePath) route.kind = RequestRoute::Kind::CertificateFile;
  else route.kind = RequestRoute::Kind::NotFound;
  route.target = std::string(target);
  return route;
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> parseAuthority(std::string_view authority,
                                                                    std::uint16_t defaultPort) {
  std::string host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    std::string_view inner = authority.substr(1, close - 1);
    for (char c : inner)
      if (!isV6Char(c)) return std::nullopt;
    host = "[" + std::string(inner) + "]";
    rest = authority.substr(close + 1);
  } else {
    std::size_t colon = authority.find(':');
    std::string_view name = authority.substr(0, colon);
    if (name.empty() || name.size() > 253) return std::nullopt;
    for (char c : name)
      if (!isHostChar(c)) return std::nullopt;
    host = std::string(name);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::uint16_t port = defaultPort;
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), value);
    if (ec != std::errc{} || end != rest.data() + rest.size() || value == 0 || value > 65535)
      return std::nullopt;
    port = static_cast<std::uint16_t>(value);
  }
  if (port == 0) return std::nullopt;
  return std::make_pair(host, port);
}

bool hostNamesOrigin(std::string_view host, const Origin& origin) {
  auto authority = parseAuthority(host, 443);
  return authority && authority->first == origin.host && authority->second == origin.port;
}

bool isEngineHost(std::string_view host, std::uint16_t enginePort) {
  auto authority = parseAuthority(host, 0);
  return authority && authority->second == enginePort &&
         (authority->first == "127.0.0.1" || authority->first == "localhost");
}

RequestRoute routeRequest(std::string_view method, std::string_view target,
                          std::uint16_t enginePort, const Origin* origin) {
  RequestRoute bad;
  if (method.empty() || target.empty()) return bad;

  if (method == "CONNECT") {
    // A tunnel inside a tunnel, or one back into the engine, has no use but to loop.
    if (origin) return bad;
    auto authority = parseAuthority(target, 0);
    if (!authority || isEngineItself(authority->first, authority->second, enginePort)) return bad;
    RequestRoute route;
    route.kind = RequestRoute::Kind::Connect;
    route.host = authority->first;
    route.port = authority->second;
    return route;
  }

  std::string_view scheme = origin ? "https" : "http";
  std::uint16_t defaultPort = origin ? 443 : 80;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  if (target.front() == '/') {
    if (!origin) return cleanTarget(target) ? local(target) : bad;
    host = origin->host;
    port = origin->port;
    path = std::string(target);
  } else {
    std::string prefix = std::string(scheme) + "://";
    if (target.size() <= prefix.size()) return bad;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(target[i])) != prefix[i]) return bad;
    std::string_view rest = target.substr(prefix.size());
    std::size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    auto parsed = parseAuthority(authority, defaultPort);
    if (!parsed) return bad;
    host = parsed->first;
    port = parsed->second;
    path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (path.front() == '?') path.insert(path.begin(), '/');  // "http://host?q" asks for "/?q"
    // A decrypted connection was opened for one origin; it may not be turned toward another.
    if (origin && (host != origin->host || port != origin->port)) return bad;
    if (!origin && isEngineItself(host, port, enginePort)) return cleanTarget(path) ? local(path) : bad;
  }
  if (!cleanTarget(path)) return bad;
  RequestRoute route;
  route.kind = RequestRoute::Kind::Forward;
  route.host = host;
  route.port = port;
  route.target = path;
  route.url = std::string(scheme) + "://" + authorityText(host, port, defaultPort) + path;
  return route;
}

std::string leafName(std::string_view name, bool literalAllowed) {
  if (literalAllowed) {
    std::string_view bare = name;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(bare), ec);
    if (!ec) return address.to_string();
  }
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return {};
  std::string out;
  out.reserve(name.size());
  std::size_t labelStart = 0;
  bool allDigits = true;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      std::size_t length = i - labelStart;
      if (length == 0 || length > 63 || name[labelStart] == '-' || name[i - 1] == '-') return {};
      if (i == name.size() && allDigits) return {};  // a name such as 1.2.3 reads as an address elsewhere
      if (i < name.size()) out += '.';
      labelStart = i + 1;
      allDigits = true;
      continue;
    }
    auto c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) && c != '-') return {};
    if (!std::isdigit(c)) allDigits = false;
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

}  // namespace engine
