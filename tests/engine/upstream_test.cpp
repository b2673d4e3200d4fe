// The upstream proxy start option: every connection of the engine goes through a local HTTP
// proxy (fixtures/connectproxy.py) standing in for a user's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "support.h"

namespace engine_test {
namespace {

class UpstreamProxy : public ::testing::Test {
 protected:
  UpstreamProxy()
      : pki(dir.path), secure(pki.originCert, pki.originKey), engine(dir.path / "Bin", testConfig(pki)) {}

  void start(const std::string& proxy) {
    engine::StartOptions options;
    options.upstreamProxy = proxy;
    options.decryptHost = [](std::string_view host) { return host == "shop.test"; };
    ASSERT_TRUE(engine.start(0, recorder.handler(), options));
  }
  Result curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--cacert", engine.certificatePath()});
    return run(curlVia(engine.port(), std::move(args)));
  }
  std::string https(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(secure.port()) + path;
  }
  std::string http(const std::string& path) const {
    return "http://shop.test:" + std::to_string(plain.port()) + path;
  }

  TempDir dir;
  TestPki pki;
  OriginServer secure;
  OriginServer plain;
  Recorder recorder;
  engine::Engine engine;
};

TEST_F(UpstreamProxy, EveryKindOfConnectionGoesThroughIt) {
  std::string log = (dir.path / "proxy.log").string();
  Child proxy({python(), fixture("connectproxy.py"), log});
  std::string proxyPort = proxy.readLine();
  ASSERT_FALSE(proxyPort.empty());
  start("127.0.0.1:" + proxyPort);

  // Decrypted: pages still reach the handler and the client.
  std::string hello = https("shop.test", "/hello");
  Result got = curl({hello});
  EXPECT_EQ(got.out, "hello from the origin\n");
  EXPECT_TRUE(recorder.waitFor(Kind::Response, hello));
  EXPECT_EQ(recorder.matching(Kind::Response, hello).at(0).body, "hello from the origin\n");
  // Plain requests in absolute form.
  EXPECT_EQ(curl({http("/hello")}).out, "hello from the origin\n");
  EXPECT_EQ(curl({"--data-binary", "through", http("/echo")}).out, "through");
  EXPECT_TRUE(recorder.waitFor(Kind::Response, http("/echo")));
  // A blind tunnel: the origin's own certificate arrives.
  got = run(curlVia(engine.port(), {"--cacert", pki.caPem.string(), https("other.test", "/hello")}));
  EXPECT_EQ(got.out, "hello from the origin\n");
  // And a WebSocket over plain HTTP.
  std::string ws = "ws://ws.test:" + std::to_string(plain.port()) + "/ws";
  got = run({python(), fixture("wsclient.py"), std::to_string(engine.port()), ws, engine.certificatePath()});
  EXPECT_EQ(got.out, "hello through the tunnel\n");

  std::string seen = readFile(log);
  std::string securePort = std::to_string(secure.port()), plainPort = std::to_string(plain.port());
  EXPECT_NE(seen.find("CONNECT shop.test:" + securePort + " HTTP/1.1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("CONNECT other.test:" + securePort + " HTTP/1.1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("CONNECT ws.test:" + plainPort + " HTTP/1.1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("GET http://shop.test:" + plainPort + "/hello HTTP/1.1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("POST http://shop.test:" + plainPort + "/echo HTTP/1.1\n"), std::string::npos) << seen;
}

TEST_F(UpstreamProxy, WhenItIsDownClientsGet502AndTheEngineGoesOn) {
  const std::string closedPort = std::to_string(closedLocalPort());
  start("127.0.0.1:" + closedPort);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", https("shop.test", "/hello")}).out, "502");
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", http("/hello")}).out, "502");
    // A blind tunnel is refused at its CONNECT.
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_connect}", https("other.test", "/hello")}).out, "502");
  }
  EXPECT_TRUE(engine.running());
  Result page = run({"curl", "-q", "-s", "http://127.0.0.1:" + std::to_string(engine.port()) + "/"});
  EXPECT_NE(page.out.find("Fetchora Root 证书"), std::string::npos);
  for (const auto& e : recorder.all()) EXPECT_NE(e.kind, Kind::Response) << e.url;
}

}  // namespace
}  // namespace engine_test
