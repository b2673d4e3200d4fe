#include "util/httprequest.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "download/processrunner.h"
#include "tests/util/localserver.h"

namespace fs = std::filesystem;
using testing_support::LocalServer;
using util::httpRequest;

namespace {

const std::string fixture = std::string(FETCHORA_SOURCE_DIR) + "/tests/util/fixtures/httpfixture.py";

// A listening socket on 127.0.0.1 that never accepts: connections complete and then hear nothing.
class SilentListener {
public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HttpRequest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { server_ = new LocalServer({"/usr/bin/python3", fixture}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string url(const std::string& path) { return server_->origin() + path; }
  static LocalServer* server_;
};

LocalServer* HttpRequest::server_ = nullptr;

TEST(HttpRequestHeaders, BlockRulesForNamesConnectionAndCookies) {
  struct Case {
    std::string headers;
    int method;
    std::string cookies;
    bool complete;
    bool normalise;
    std::string expected;
  };
  const Case cases[] = {
      {"cache-control: max-age=0\r\n\r\nx-a-b: 1\r\nno colon here", 0, "", false, true,
       "Cache-Control: max-age=0\r\nX-A-B: 1"},
      {"cache-control: max-age=0", 0, "", false, false, "cache-control: max-age=0\r\n"},
      {"Connection: keep-alive\r\nX-Y: 1", 0, "", false, true, "X-Y: 1"},
      {"Connection: close\r\nX-Y: 1", 0, "", false, true, "Connection: close\r\nX-Y: 1"},
      {"", 0, "a=1; b=2", false, true, "\r\nCookie: a=1; b=2\r\n"},
      {"", 0, "cookie: a=1", false, true, "\r\ncookie: a=1\r\n"},
      {"Cookie: z=9", 0, "a=1", false, true, "Cookie: z=9"},
      {"user-agent: Mine", 1, "", true, true,
       "User-Agent: Mine\r\nAccept: text/html, application/xhtml+xml, */*\r\nAccept-Encoding: gbk, GB2312\r\n"
       "Accept-Language: zh-cn\r\nContent-Type: application/x-www-form-urlencoded\r\nCache-Control: no-cache"},
      {"content-type: text/plain", 1, "", true, false,
       "content-type: text/plain\r\nUser-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; "
       "Trident/5.0)\r\nAccept: text/html, application/xhtml+xml, */*\r\nAccept-Encoding: gbk, GB2312\r\n"
       "Accept-Language: zh-cn\r\nCache-Control: no-cache\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(util::requestHeaderBlock(c.headers, c.method, c.cookies, c.complete, c.normalise), c.expected)
        << c.headers;
}

TEST(HttpRequestHeaders, CookieMerge) {
  const std::pair<const char*, const char*> sentReceived[] = {
      {"a=1; c=3", "a=2; c=deleted"}, {"x=1;", "y=2"}, {"a=1", "b=2; b=2"}, {"", "k=v"}, {"s=1", ""}};
  const char* merged[] = {"a=2", "y=2; x=1", "b=2; a=1", "k=v", "s=1"};
  for (std::size_t i = 0; i < std::size(merged); ++i)
    EXPECT_EQ(util::mergeCookieTexts(sentReceived[i].first, sentReceived[i].second), merged[i]) << i;
}

TEST_F(HttpRequest, SendsTheDefaultHeadersAndTheCallersOwn) {
  std::string status;
  std::string echo = httpRequest(url("/echo?x=/a/b"), {.statusOut = &status});
  EXPECT_EQ(status, "200 OK");
  EXPECT_EQ(echo.rfind("GET /echo?x=/a/b HTTP/1.1\n", 0), 0u) << echo;
  for (const char* line : {"User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)\n",
                           "Accept: text/html, application/xhtml+xml, */*\n", "Accept-Encoding: gbk, GB2312\n",
                           "Accept-Language: zh-cn\n", "Cache-Control: no-cache\n"})
    EXPECT_NE(echo.find(line), std::string::npos) << line;
  EXPECT_EQ(echo.find("Content-Type"), std::string::npos);

  echo = httpRequest(url("/echo"), {.headers = "user-agent: Mine\r\ncache-control: max-age=0\r\nConnection: close",
                                     .statusOut = &status});
  EXPECT_EQ(countOf(echo, "User-Agent"), 1) << echo;
  EXPECT_NE(echo.find("User-Agent: Mine\n"), std::string::npos);
  EXPECT_NE(echo.find("Cache-Control: max-age=0\n"), std::string::npos);
  EXPECT_NE(echo.find("Connection: close\n"), std::string::npos);

  // Only POST gets the form type, and a caller's own type replaces it.
  echo = httpRequest(url("/echo"), {.method = 1, .body = "k=v"});
  EXPECT_NE(echo.find("POST /echo HTTP/1.1\n"), std::string::npos);
  EXPECT_NE(echo.find("Content-Type: application/x-www-form-urlencoded\n"), std::string::npos);
  EXPECT_EQ(echo.substr(echo.size() - 3), "k=v");
  echo = httpRequest(url("/echo"), {.method = 1, .headers = "Content-Type: application/json", .bodyBytes = "{}"});
  EXPECT_EQ(countOf(echo, "Content-Type"), 1);
  EXPECT_NE(echo.find("Content-Type: application/json\n"), std::string::npos);
  echo = httpRequest(url("/echo"), {.method = 3, .body = "put"});
  EXPECT_NE(echo.find("PUT /echo HTTP/1.1\n"), std::string::npos);
  EXPECT_EQ(echo.find("Content-Type"), std::string::npos);
  echo = httpRequest(url("/echo"), {.completeHeaders = false});
  EXPECT_EQ(echo.find("User-Agent"), std::string::npos);
  EXPECT_EQ(echo.find("Accept"), std::string::npos);

  echo = httpRequest(url("/echo"), {.cookies = "a=1; b=2"});
  EXPECT_NE(echo.find("Cookie: a=1; b=2\n"), std::string::npos) << echo;
  std::string headers;
  EXPECT_EQ(httpRequest(url("/echo"), {.method = 2, .headersOut = &headers, .statusOut = &status}), "");
  EXPECT_EQ(status, "200 OK");
  EXPECT_EQ(headers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << headers;
  EXPECT_EQ(headers.substr(headers.size() - 4), "\r\n\r\n");
}

TEST_F(HttpRequest, CollectsAndMergesCookies) {
  std::string cookies;
  EXPECT_EQ(httpRequest(url("/cookies"), {.cookiesOut = &cookies}), "ok");
  EXPECT_EQ(cookies, "a=1; b=2");
  cookies.clear();
  httpRequest(url("/merge"), {.cookies = "a=1; c=3", .cookiesOut = &cookies});
  EXPECT_EQ(cookies, "a=2");
  cookies.clear();
  httpRequest(url("/merge"), {.cookies = "a=1; c=3", .cookiesOut = &cookies, .mergeCookies = false});
  EXPECT_EQ(cookies, "a=2; c=deleted");
}

TEST_F(HttpRequest, FollowsRedirectsUnlessToldNot) {
  std::string status;
  std::string location;
  std::string address;
  EXPECT_EQ(httpRequest(url("/redirect"), {.locationOut = &location, .statusOut = &status, .addressOut = &address}),
            "arrived");
  EXPECT_EQ(status, "200 OK");
  EXPECT_EQ(location, "");
  // Relative addresses of the answer resolve against the address it came from.
  EXPECT_EQ(address, url("/next"));
  EXPECT_EQ(httpRequest(url("/redirect"),
                        {.noRedirect = true, .locationOut = &location, .statusOut = &status, .addressOut = &address}),
            "moved");
  EXPECT_EQ(status, "302 Found");
  EXPECT_EQ(location, "/next");
  EXPECT_EQ(address, url("/redirect"));
}

TEST_F(HttpRequest, DecodesTheDeclaredCharsetAndStopsTheTextAtZero) {
  EXPECT_NE(httpRequest(url("/gbk")).find("<body>回放下载</body>"), std::string::npos);
  EXPECT_NE(httpRequest(url("/utf8")).find("<body>直播回放</body>"), std::string::npos);
  std::string bytes;
  EXPECT_EQ(httpRequest(url("/nul"), {.bodyBytesOut = &bytes}), "ab");
  EXPECT_EQ(bytes, std::string("ab\0cd", 5));
  std::string decoded;
  EXPECT_FALSE(util::decodeCharset("abc", "no-such-charset", decoded));
}

TEST(HttpRequestFailures, NumberedTextsForTheStepThatFailed) {
  std::string status;
  for (const char* bad : {"ftp://127.0.0.1/x", "http://", "not an address", "http://127.0.0.1/a b"}) {
    EXPECT_EQ(httpRequest(bad, {.statusOut = &status}), "");
    EXPECT_EQ(status, "701 解析URL地址失败!") << bad;
  }
  {
    SilentListener silent;
    EXPECT_EQ(httpRequest("http://127.0.0.1:" + std::to_string(silent.port()) + "/",
                          {.timeoutSeconds = 1, .statusOut = &status}),
              "");
    EXPECT_EQ(status, "712 服务器未响应!");
  }
  int closedPort = 0;
  {
    SilentListener gone;
    closedPort = gone.port();
  }
  EXPECT_EQ(httpRequest("http://127.0.0.1:" + std::to_string(closedPort) + "/", {.statusOut = &status}), "");
  EXPECT_EQ(status, "711 发送请求失败!");
}

TEST(HttpRequestTls, RefusesAnUntrustedCertificate) {
  const fs::path dir = fs::temp_directory_path() / ("fetchora-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  ASSERT_EQ(download::runCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                                  "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
            0);
  {
    LocalServer server({"/usr/bin/python3", fixture, "--tls", cert, key});
    const std::string address = "https://127.0.0.1:" + std::to_string(server.port()) + "/next";
    std::string status;
    EXPECT_EQ(httpRequest(address, {.statusOut = &status}), "");
    EXPECT_EQ(status, "711 发送请求失败!");
    EXPECT_EQ(httpRequest(address, {.statusOut = &status, .caFile = cert}), "arrived");
    EXPECT_EQ(status, "200 OK");
    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    EXPECT_EQ(httpRequest(address, {.statusOut = &status}), "arrived");
    ::unsetenv("SSL_CERT_FILE");
  }
  fs::remove_all(dir);
}

}  // namespace
