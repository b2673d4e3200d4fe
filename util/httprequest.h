#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// The optional arguments of httpRequest, in their order; out arguments are the caller's variables,
// written when given. Designated initializers keep a call readable: httpRequest(url, {.method = 1}).
struct HttpRequestOptions {
  // 0 GET, 1 POST, 2 HEAD, 3 PUT, 4 OPTIONS, 5 DELETE, 6 TRACE, 7 CONNECT; anything else is GET.
  int method = 0;
  std::string body;
  // "a=1; b=2" or a whole "Cookie: ..." line.
  std::string cookies;
  // The cookies the response sets are appended to what it holds.
  std::string* cookiesOut = nullptr;
  // Extra request header lines, separated by "\r\n".
  std::string headers;
  // The final response's raw header block, "\r\n" between lines.
  std::string* headersOut = nullptr;
  bool noRedirect = false;
  std::string user;
  std::string password;
  // host:port; empty means a direct connection (the environment's proxy variables are ignored).
  std::string proxy;
  std::string proxyUser;
  std::string proxyPassword;
  // For each of resolving, connecting, sending and receiving; below 1 means 30 seconds.
  int timeoutSeconds = 0;
  std::string* locationOut = nullptr;
  // "200 OK", or the numbered error text.
  std::string* statusOut = nullptr;
  std::string* bodyBytesOut = nullptr;
  bool mergeCookies = true;
  bool completeHeaders = true;
  // Sent instead of body when not empty.
  std::string bodyBytes;
  bool normaliseHeaderNames = true;

  // Beyond the classic arguments: a CA file to trust instead of the system's store (tests; the
  // SSL_CERT_FILE and SSL_CERT_DIR variables are honoured as well).
  std::string caFile;
  // The address the final response came from: the request's own, or the last one redirects led to.
  std::string* addressOut = nullptr;
  // curl's own words for a transfer that failed ("Failed to connect to 127.0.0.1 port 1: Connection
  // refused"); empty when it did not fail.
  std::string* errorOut = nullptr;
  // Set to whether the body went past httpBodyLimit and was cut there.
  bool* bodyCutOut = nullptr;
};

// Addresses come from captured pages: a body beyond this ends the read (as a failed read) rather
// than let one answer take the program's memory.
inline constexpr std::size_t httpBodyLimit = std::size_t{64} << 20;
inline constexpr const char* httpBodyLimitText = "64 MiB";

// One blocking HTTP(S) request. Returns the response body as text (decoded from the character set a
// page declares in a <meta> tag, when it names one); empty after a failure, which is described only
// in statusOut ("701 解析URL地址失败!" to "713 读取数据失败!"). Server certificates are always verified.
std::string httpRequest(const std::string& url, const HttpRequestOptions& options = {});

// The request header block that httpRequest hands to the client: the caller's lines, the missing
// defaults, the names normalised, the Connection rule and the cookie line.
std::string requestHeaderBlock(const std::string& headers, int method, const std::string& cookies,
                               bool completeHeaders, bool normaliseHeaderNames);

// sent and received cookies merged: the server's value of a cookie wins, a cookie set to "deleted"
// goes, the others are carried forward.
std::string mergeCookieTexts(std::string_view sent, std::string_view received);

// bytes decoded from the named character set (iconv) into UTF-8; false when the name is unknown.
bool decodeCharset(std::string_view bytes, const std::string& charset, std::string& out);

}  // namespace util
