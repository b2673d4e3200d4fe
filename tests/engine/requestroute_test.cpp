#include "engine/requestroute.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

using Kind = RequestRoute::Kind;

TEST(RequestRoute, PlainConnectionRoutes) {
  struct Case {
    const char* method;
    const char* target;
    Kind kind;
    const char* host;
    unsigned port;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"GET", "http://Shop.Test/a?b=1", Kind::Forward, "shop.test", 80, "/a?b=1", "http://shop.test/a?b=1"},
      {"GET", "http://shop.test:8080", Kind::Forward, "shop.test", 8080, "/", "http://shop.test:8080/"},
      {"GET", "HTTP://shop.test?q", Kind::Forward, "shop.test", 80, "/?q", "http://shop.test/?q"},
      {"POST", "http://[::1]:81/x", Kind::Forward, "[::1]", 81, "/x", "http://[::1]:81/x"},
      {"CONNECT", "shop.test:443", Kind::Connect, "shop.test", 443, "", ""},
      {"CONNECT", "[2001:db8::1]:8443", Kind::Connect, "[2001:db8::1]", 8443, "", ""},
      // requests addressed to the engine itself
      {"GET", "/", Kind::CertificatePage, "", 0, "/", ""},
      {"GET", "/?x=1", Kind::CertificatePage, "", 0, "/?x=1", ""},
      {"GET", "/fetchora-root.crt", Kind::CertificateFile, "", 0, "/fetchora-root.crt", ""},
      {"GET", "/other", Kind::NotFound, "", 0, "/other", ""},
      {"GET", "http://127.0.0.1:7768/", Kind::CertificatePage, "", 0, "/", ""},
      {"GET", "http://localhost:7768/fetchora-root.crt", Kind::CertificateFile, "", 0, "/fetchora-root.crt", ""},
      // refused
      {"CONNECT", "127.0.0.1:7768", Kind::Bad, "", 0, "", ""},
      {"CONNECT", "shop.test", Kind::Bad, "", 0, "", ""},
      {"CONNECT", "shop.test:0", Kind::Bad, "", 0, "", ""},
      {"CONNECT", "shop.test:65536", Kind::Bad, "", 0, "", ""},
      {"CONNECT", "shop.test:44x", Kind::Bad, "", 0, "", ""},
      {"GET", "https://shop.test/", Kind::Bad, "", 0, "", ""},
      {"GET", "ftp://shop.test/", Kind::Bad, "", 0, "", ""},
      {"GET", "http://user@shop.test/", Kind::Bad, "", 0, "", ""},
      {"GET", "http://sh%op.test/", Kind::Bad, "", 0, "", ""},
      {"GET", "http:///path", Kind::Bad, "", 0, "", ""},
      {"GET", "http://[::1/", Kind::Bad, "", 0, "", ""},
      {"GET", "*", Kind::Bad, "", 0, "", ""},
      {"", "/", Kind::Bad, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    RequestRoute route = routeRequest(c.method, c.target, 7768, nullptr);
    EXPECT_EQ(route.kind, c.kind);
    if (c.kind == Kind::Forward || c.kind == Kind::Connect) {
      EXPECT_EQ(route.host, c.host);
      EXPECT_EQ(route.port, c.port);
    }
    if (c.kind == Kind::Forward) {
      EXPECT_EQ(route.target, c.path);
      EXPECT_EQ(route.url, c.url);
    }
  }
}

TEST(RequestRoute, DecryptedConnectionStaysWithItsOrigin) {
  Origin origin{"shop.test", 443};
  Origin other{"shop.test", 8443};
  struct Case {
    const Origin* origin;
    const char* method;
    const char* target;
    Kind kind;
    const char* url;
  };
  const Case cases[] = {
      {&origin, "GET", "/goods?id=1", Kind::Forward, "https://shop.test/goods?id=1"},
      {&other, "GET", "/", Kind::Forward, "https://shop.test:8443/"},
      {&origin, "GET", "https://shop.test/x", Kind::Forward, "https://shop.test/x"},
      // the certificate page belongs to the plain listener, not to an origin's tunnel
      {&origin, "GET", "/fetchora-root.crt", Kind::Forward, "https://shop.test/fetchora-root.crt"},
      {&origin, "GET", "https://elsewhere.test/x", Kind::Bad, ""},
      {&origin, "GET", "http://shop.test/x", Kind::Bad, ""},
      {&origin, "CONNECT", "shop.test:443", Kind::Bad, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RequestRoute route = routeRequest(c.method, c.target, 7768, c.origin);
    EXPECT_EQ(route.kind, c.kind);
    if (c.kind == Kind::Forward) {
      EXPECT_EQ(route.url, c.url);
    }
  }
}

TEST(RequestRoute, AHostFieldInsideATunnelMustNameItsOrigin) {
  Origin origin{"shop.test", 443};
  Origin other{"shop.test", 8443};
  struct Case {
    const Origin* origin;
    const char* host;
    bool same;
  };
  const Case cases[] = {
      {&origin, "shop.test", true},          {&origin, "SHOP.Test:443", true},
      {&other, "shop.test:8443", true},      {&other, "shop.test", false},
      {&origin, "evil.example", false},      {&origin, "shop.test:444", false},
      {&origin, "shop.test.evil", false},    {&origin, "", false},
      {&origin, "shop.test:443 x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hostNamesOrigin(c.host, *c.origin), c.same) << c.host;
}

TEST(RequestRoute, ControlCharactersNeverReachATarget) {
  for (const char* target : {"/a b", "/a\tb", "http://shop.test/a\x7f", "http://shop.test/\x01"}) {
    EXPECT_EQ(routeRequest("GET", target, 7768, nullptr).kind, Kind::Bad) << target;
  }
}

}  // namespace
}  // namespace engine
