#include "util/httprequest.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <curl/curl.h>
#include <iconv.h>

#include "util/regex.h"
#include "util/safename.h"
#include "util/text.h"

namespace util {

namespace {

constexpr const char* noService = "700 当前系统不支持WinHttp服务!";
constexpr const char* badUrl = "701 解析URL地址失败!";
constexpr const char* noSession = "702 创建WinHttp会话失败!";
constexpr const char* noConnection = "703 创建WinHttp连接失败!";
constexpr const char* noRequest = "704 创建WinHttp请求失败!";
constexpr const char* noTimeouts = "705 设置超时时间失败!";
constexpr const char* noCredentials = "707 设置代理凭证失败!";
constexpr const char* noCookieOption = "708 禁止自动设置Cookies失败!";
constexpr const char* noRedirectOption = "709 重定向设置失败!";
constexpr const char* noHeaders = "710 设置协议头失败!";
constexpr const char* sendFailed = "711 发送请求失败!";
constexpr const char* noResponse = "712 服务器未响应!";
constexpr const char* readFailed = "713 读取数据失败!";

struct DefaultHeader {
  const char* key;
  const char* line;
  bool postOnly;
};

constexpr std::array<DefaultHeader, 6> defaultHeaders{{
    {"User-Agent: ", "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)\r\n", false},
    {"Accept: ", "Accept: text/html, application/xhtml+xml, */*\r\n", false},
    {"Accept-Encoding: ", "Accept-Encoding: gbk, GB2312\r\n", false},
    {"Accept-Language: ", "Accept-Language: zh-cn\r\n", false},
    {"Content-Type:", "Content-Type: application/x-www-form-urlencoded\r\n", true},
    {"Cache-Control: ", "Cache-Control: no-cache\r\n", false},
}};

constexpr std::array<const char*, 8> verbs{"GET", "POST", "HEAD", "PUT", "OPTIONS", "DELETE", "TRACE", "CONNECT"};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool containsIgnoreCase(std::string_view text, std::string_view key) {
  return lowerText(text).find(lowerText(key)) != std::string::npos;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lowerText(text.substr(0, prefix.size())) == lowerText(prefix);
}

std::vector<std::string> splitText(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

std::string trimSpaces(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

std::string normaliseNames(const std::string& block) {
  std::string out;
  bool first = true;
  for (const std::string& line : splitText(block, "\r\n")) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    bool pieceStart = true;
    for (char& c : name) {
      if (pieceStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      pieceStart = c == '-';
    }
    if (!first) out += "\r\n";
    out += name + line.substr(colon);
    first = false;
  }
  return out;
}

std::string cookieName(const std::string& item) {
  const std::size_t eq = item.find('=');
  return trimSpaces(eq == std::string::npos ? std::string_view(item) : std::string_view(item).substr(0, eq));
}

std::vector<std::string> cookieItems(std::string_view text) {
  std::string trimmed = trimSpaces(text);
  if (!trimmed.empty() && trimmed.back() == ';') trimmed += ' ';
  std::vector<std::string> items;
  for (std::string& item : splitText(trimmed, "; "))
    if (!item.empty()) items.push_back(std::move(item));
  return items;
}

// Where the request's progress stood when the client gave up, so that its failure gets the text of
// the step that failed.
struct Exchange {
  bool followRedirects = true;
  bool connected = false;
  bool finalHeaders = false;
  std::vector<std::string> headerLines;
  std::string body;
  bool bodyCut = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  auto& body = exchange->body;
  if (body.size() + size * count > httpBodyLimit) {
    exchange->bodyCut = true;
    return 0;
  }
  body.append(data, size * count);
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    exchange.headerLines.clear();
    exchange.finalHeaders = false;
  }
  if (!line.empty()) {
    exchange.headerLines.push_back(toValidUtf8(line));
    return size * count;
  }
  // The blank line ends a header block; informational answers and redirects being followed are
  // not the final one.
  int code = 0;
  if (!exchange.headerLines.empty()) {
    const std::string& status = exchange.headerLines.front();
    const std::size_t space = status.find(' ');
    if (space != std::string::npos) code = std::atoi(status.c_str() + space + 1);
  }
  bool hasLocation = false;
  for (const std::string& header : exchange.headerLines)
    if (startsWithIgnoreCase(header, "Location:")) hasLocation = true;
  const bool redirected = exchange.followRedirects && code >= 300 && code < 400 && hasLocation;
  exchange.finalHeaders = code >= 200 && !redirected;
  return size * count;
}

int onPrerequest(void* user, char*, char*, int, int) {
  static_cast<Exchange*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

bool globalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Splits url as the client will: only absolute http(s) addresses with a host pass.
bool splitUrl(const std::string& url) {
  if (!isSafeWebAddress(url)) return false;
  std::unique_ptr<CURLU, UrlCleanup> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  if (ok) {
    const std::string lower = lowerText(scheme);
    ok = lower == "http" || lower == "https";
  }
  curl_free(scheme);
  curl_free(host);
  return ok;
}

std::string cutAtNul(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

}  // namespace

std::string requestHeaderBlock(const std::string& headers, int method, const std::string& cookies,
                               bool completeHeaders, bool normaliseHeaderNames) {
  std::string block = headers.empty() ? std::string() : headers + "\r\n";
  if (completeHeaders)
    for (const DefaultHeader& header : defaultHeaders)
      if ((!header.postOnly || method == 1) && !containsIgnoreCase(block, header.key)) block += header.line;
  if (normaliseHeaderNames) block = normaliseNames(block);
  if (block.find("Connection") != std::string::npos) {
    for (const std::string& line : splitText(block, "\r\n")) {
      if (line.rfind("Connection", 0) != 0) continue;
      const std::size_t at = line.rfind("Connection: ");
      const std::string value = at == std::string::npos ? std::string() : line.substr(at + 12);
      // The client keeps connections alive by itself; a second such line would only be noise.
      if (value == "keep-alive") replaceAll(block, "Connection: keep-alive\r\n", "");
      break;
    }
  }
  if (!containsIgnoreCase(block, "Cookie:") && !cookies.empty())
    block += (containsIgnoreCase(cookies, "Cookie:") ? "\r\n" : "\r\nCookie: ") + cookies + "\r\n";
  return block;
}

std::string mergeCookieTexts(std::string_view sent, std::string_view received) {
  std::vector<std::string> merged = cookieItems(received);
  for (const std::string& item : cookieItems(sent)) {
    const std::string name = cookieName(item);
    bool known = false;
    for (const std::string& have : merged)
      if (cookieName(have) == name) known = true;
    if (!known) merged.push_back(item);
  }
  std::string joined;
  for (const std::string& item : merged) {
    if (item.size() >= 8 && item.compare(item.size() - 8, 8, "=deleted") == 0) continue;
    joined += item + "; ";
  }
  if (joined.size() >= 2) joined.resize(joined.size() - 2);
  std::vector<std::string> unique;
  for (std::string& item : splitText(joined, "; ")) {
    bool seen = false;
    for (const std::string& have : unique)
      if (have == item) seen = true;
    if (!seen) unique.push_back(std::move(item));
  }
  std::string out;
  for (const std::string& item : unique) {
    if (!out.empty()) out += "; ";
    out += item;
  }
  return out;
}

bool decodeCharset(std::string_view bytes, const std::string& charset, std::string& out) {
  std::string name = lowerText(charset);
  // Pages that say gb2312 are written in its superset, as Windows reads them.
  if (name == "gb2312" || name == "gbk" || name == "x-gbk") name = "CP936";
  const iconv_t converter = ::iconv_open("UTF-8", name.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  std::string buffer(4096, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char* outPtr = buffer.data();
    std::size_t outLeft = buffer.size();
    const std::size_t rc = ::iconv(converter, &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer.data(), buffer.size() - outLeft);
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // An undecodable byte becomes U+FFFD; a sequence cut off at the end as well.
    out += "\xEF\xBF\xBD";
    if (errno == EINVAL) break;
    ++in;
    --inLeft;
  }
  ::iconv_close(converter);
  return true;
}

namespace {

// The session: direct unless a proxy is named; the environment's proxy variables never apply.
const char* setSession(CURL* handle, const HttpRequestOptions& options) {
  const std::string proxy = options.proxy.empty() ? std::string() : "http://" + options.proxy;
  if (curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str()) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) != CURLE_OK ||
      // A proxy's "200 Connection established" is not the answer: a TLS failure after it is one.
      curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) != CURLE_OK)
    return noSession;
  return nullptr;
}

// Connecting (name, TCP and TLS) has its own limit; sending and receiving end when nothing moved
// for as long.
const char* setTimeouts(CURL* handle, const HttpRequestOptions& options) {
  const long seconds = options.timeoutSeconds < 1 ? 30L : static_cast<long>(options.timeoutSeconds);
  if (curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, seconds * 1000L) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, seconds) != CURLE_OK)
    return noTimeouts;
  return nullptr;
}

// The verb and what it sends (send stays the caller's until the request has ended), then the
// server's certificate checks.
const char* setMethod(CURL* handle, int method, const std::string& send, const HttpRequestOptions& options) {
  CURLcode methodSet = CURLE_OK;
  if (method == 1 || !send.empty()) {
    methodSet = curl_easy_setopt(handle, CURLOPT_POSTFIELDS, send.data());
    if (methodSet == CURLE_OK)
      methodSet = curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(send.size()));
    if (methodSet == CURLE_OK && method != 1) methodSet = curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, verbs[method]);
  } else if (method == 2) {
    methodSet = curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (method != 0) {
    methodSet = curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, verbs[method]);
  }
  // Certificates are checked against the system's store (or the given one); never waived.
  const char* certFile = std::getenv("SSL_CERT_FILE");
  const char* certDir = std::getenv("SSL_CERT_DIR");
  if (methodSet == CURLE_OK) methodSet = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  if (methodSet == CURLE_OK) methodSet = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (methodSet == CURLE_OK && !options.caFile.empty())
    methodSet = curl_easy_setopt(handle, CURLOPT_CAINFO, options.caFile.c_str());
  else if (methodSet == CURLE_OK && certFile && *certFile)
    methodSet = curl_easy_setopt(handle, CURLOPT_CAINFO, certFile);
  if (methodSet == CURLE_OK && options.caFile.empty() && certDir && *certDir)
    methodSet = curl_easy_setopt(handle, CURLOPT_CAPATH, certDir);
  return methodSet == CURLE_OK ? nullptr : noRequest;
}

// Basic credentials, for the server and for the proxy, each only when both parts are given; the
// cookie store and the redirect rule.
const char* setCredentials(CURL* handle, const HttpRequestOptions& options) {
  const auto credentials = [handle](CURLoption scheme, CURLoption userOption, CURLoption passwordOption,
                                    const std::string& user, const std::string& password) {
    return user.empty() || password.empty() ||
           (curl_easy_setopt(handle, scheme, static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK &&
            curl_easy_setopt(handle, userOption, user.c_str()) == CURLE_OK &&
            curl_easy_setopt(handle, passwordOption, password.c_str()) == CURLE_OK);
  };
  if (!credentials(CURLOPT_HTTPAUTH, CURLOPT_USERNAME, CURLOPT_PASSWORD, options.user, options.password) ||
      !credentials(CURLOPT_PROXYAUTH, CURLOPT_PROXYUSERNAME, CURLOPT_PROXYPASSWORD, options.proxyUser,
                   options.proxyPassword))
    return noCredentials;
  // With cookies given, the client's own cookie store carries what the server sets across redirects.
  if (!options.cookies.empty() && curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "") != CURLE_OK) return noCookieOption;
  if (curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options.noRedirect ? 0L : 1L) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L) != CURLE_OK)
    return noRedirectOption;
  return nullptr;
}

// The header lines of block as the client sends them (headerList holds them until the request
// has ended), and the callbacks that fill exchange.
const char* setHeaders(CURL* handle, const std::string& block, Exchange& exchange,
                       std::unique_ptr<curl_slist, SlistCleanup>& headerList) {
  std::set<std::string> names;
  auto addHeader = [&headerList](const std::string& line) {
    curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
    if (!grown) return false;
    headerList.release();
    headerList.reset(grown);
    return true;
  };
  bool headersOk = true;
  for (const std::string& line : splitText(block, "\r\n")) {
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    names.insert(lowerText(trimSpaces(line.substr(0, colon))));
    headersOk = headersOk && addHeader(line);
  }
  // Only the headers of the block go out: none that this client would add on its own.
  for (const char* own : {"accept", "content-type", "expect"})
    if (!names.count(own)) headersOk = headersOk && addHeader(std::string(own) + ":");
  if (!headersOk || curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get()) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &onPrerequest) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_PREREQDATA, &exchange) != CURLE_OK)
    return noHeaders;
  return nullptr;
}

// Runs the request; a failure's words go to errorOut when given.
CURLcode perform(CURL* handle, std::string* errorOut) {
  char curlError[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, curlError);
  const CURLcode rc = curl_easy_perform(handle);
  if (errorOut && rc != CURLE_OK) {
    *errorOut = curlError[0] ? curlError : curl_easy_strerror(rc);
    // The system's word says what curl's "Couldn't connect" does not: refused, unreachable, timed out.
    long osError = 0;
    if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0)
      *errorOut += std::string(" (") + std::strerror(static_cast<int>(osError)) + ")";
  }
  // The buffer goes with this call.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  return rc;
}

// The cookie a Set-Cookie header line sets, "NAME=VALUE" without its attributes; empty for any
// other line.
std::optional<std::string> setCookieOf(const std::string& line) {
  const std::size_t separator = line.find(": ");
  if (separator == std::string::npos || line.compare(0, separator, "Set-Cookie") != 0) return std::nullopt;
  std::string cookie;
  if (line.find(';') == std::string::npos) {
    cookie = line;
    for (std::size_t at = lowerText(cookie).find("set-cookie:"); at != std::string::npos;
         at = lowerText(cookie).find("set-cookie:"))
      cookie.erase(at, 11);
  } else {
    cookie = textBetween(line, "Set-Cookie:", ";");
  }
  return trimSpaces(cookie);
}

// Every step of the set-up, in order; each fails with the numbered text of its own kind.
const char* setUp(CURL* handle, const std::string& url, const HttpRequestOptions& options, Exchange& exchange,
                  std::unique_ptr<curl_slist, SlistCleanup>& headerList) {
  const int method = options.method >= 0 && options.method < static_cast<int>(verbs.size()) ? options.method : 0;
  const std::string& send = options.bodyBytes.empty() ? options.body : options.bodyBytes;
  if (const char* failed = setSession(handle, options)) return failed;
  if (const char* failed = setTimeouts(handle, options)) return failed;
  if (curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) != CURLE_OK) return noConnection;
  if (const char* failed = setMethod(handle, method, send, options)) return failed;
  if (const char* failed = setCredentials(handle, options)) return failed;
  return setHeaders(handle,
                    requestHeaderBlock(options.headers, method, options.cookies, options.completeHeaders,
                                       options.normaliseHeaderNames),
                    exchange, headerList);
}

// The final answer's header lines given to the caller as asked: the raw block, the cookies they
// set (merged with those sent, unless told not to) and where they redirect to.
void giveHeaders(const std::vector<std::string>& lines, const HttpRequestOptions& options) {
  if (options.headersOut) {
    std::string rawHeaders;
    for (const std::string& line : lines) rawHeaders += line + "\r\n";
    rawHeaders += "\r\n";
    *options.headersOut = rawHeaders;
  }
  std::string cookiesLocal;
  std::string& cookiesOut = options.cookiesOut ? *options.cookiesOut : cookiesLocal;
  for (const std::string& line : lines) {
    if (const std::optional<std::string> cookie = setCookieOf(line)) cookiesOut += *cookie + "; ";
    if (options.locationOut && startsWithIgnoreCase(line, "Location: ")) *options.locationOut = line.substr(10);
  }
  if (cookiesOut.size() >= 2 && cookiesOut.compare(cookiesOut.size() - 2, 2, "; ") == 0)
    cookiesOut.resize(cookiesOut.size() - 2);
  if (options.mergeCookies && !options.cookies.empty()) cookiesOut = mergeCookieTexts(options.cookies, cookiesOut);
}

// The body as text, up to its first NUL: decoded from the character set its first 1024 bytes
// name in a <meta> tag, when they name one that is known.
std::string bodyText(const std::string& body) {
  std::string result = cutAtNul(body);
  RegexMatcher matcher;
  if (matcher.execute("<meta.+?charset=[^\\w]?([-\\w]+)", std::string_view(result).substr(0, 1024))) {
    const std::string charset = matcher.groupText(1, 1);
    std::string decoded;
    if (!charset.empty() && decodeCharset(body, charset, decoded)) result = cutAtNul(decoded);
  }
  return result;
}

}  // namespace

std::string httpRequest(const std::string& url, const HttpRequestOptions& options) {
  std::string statusLocal;
  std::string& status = options.statusOut ? *options.statusOut : statusLocal;
  if (options.errorOut) options.errorOut->clear();
  if (options.bodyCutOut) *options.bodyCutOut = false;
  if (!globalInit()) {
    status = noService;
    return {};
  }
  if (!splitUrl(url)) {
    status = badUrl;
    return {};
  }
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) {
    status = noSession;
    return {};
  }
  CURL* handle = curl.get();
  Exchange exchange;
  exchange.followRedirects = !options.noRedirect;
  std::unique_ptr<curl_slist, SlistCleanup> headerList;
  if (const char* failed = setUp(handle, url, options, exchange, headerList)) {
    status = failed;
    return {};
  }

  const CURLcode rc = perform(handle, options.errorOut);
  if (options.bodyCutOut) *options.bodyCutOut = exchange.bodyCut;
  if (rc != CURLE_OK && !exchange.finalHeaders) {
    status = !exchange.connected || rc == CURLE_SEND_ERROR ? sendFailed : noResponse;
    return {};
  }
  if (exchange.headerLines.empty()) {
    status = noResponse;
    return {};
  }
  // A stall after the headers ends the body quietly; a broken read keeps what arrived.
  if (rc != CURLE_OK && rc != CURLE_OPERATION_TIMEDOUT) status = readFailed;
  // The status line's text replaces it once the headers are there.
  const std::string& statusLine = exchange.headerLines.front();
  status = statusLine.size() > 9 ? statusLine.substr(9) : std::string();
  giveHeaders(exchange.headerLines, options);

  if (options.bodyBytesOut) *options.bodyBytesOut = exchange.body;
  if (options.addressOut) {
    char* address = nullptr;
    *options.addressOut = curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &address) == CURLE_OK && address
                              ? std::string(address)
                              : url;
  }
  return bodyText(exchange.body);
}

}  // namespace util
