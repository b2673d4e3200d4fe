// End-to-end behaviour of the capture engine: curl as the client, Python origins on 127.0.0.1,
// names resolved by the engine's test host map.

#include "engine/engine.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"
#include "tests/support/wait.h"

namespace engine_test {
namespace {

using namespace std::chrono_literals;

std::string knownText(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += "line " + std::to_string(i) + " of the known text\n";
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest()
      : pki(dir.path),
        secure(pki.originCert, pki.originKey),
        selfSigned(pki.selfCert, pki.selfKey),
        engine(dir.path / "Bin", testConfig(pki)) {}

  void start(engine::StartOptions options = {}) {
    ASSERT_TRUE(engine.start(0, recorder.handler(), std::move(options)));
    root = engine.certificatePath();
  }
  std::string https(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(secure.port()) + path;
  }
  std::string http(const std::string& path) const {
    return "http://shop.test:" + std::to_string(plain.port()) + path;
  }
  Result curl(std::vector<std::string> args) { return run(curlVia(engine.port(), std::move(args))); }

  TempDir dir;
  TestPki pki;
  OriginServer secure;
  OriginServer plain;
  OriginServer selfSigned;
  // Declared before the engine so that it outlives the handler threads the engine ends.
  Recorder recorder;
  engine::Engine engine;
  std::string root;
};

TEST_F(EngineTest, DecryptedRequestsAndResponsesReachTheHandlerWithTheirBodies) {
  start();
  std::string hello = https("shop.test", "/hello");
  std::string echo = https("shop.test", "/echo");
  Result got = curl({"--cacert", root, hello});
  ASSERT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "hello from the origin\n");
  got = curl({"--cacert", root, "--data-binary", "name=value&x=1", echo});
  ASSERT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "name=value&x=1");

  ASSERT_TRUE(recorder.waitFor(Kind::Response, echo));
  ASSERT_EQ(recorder.matching(Kind::Request, hello).size(), 1u);
  EXPECT_EQ(recorder.matching(Kind::Response, hello).at(0).body, "hello from the origin\n");
  EXPECT_EQ(recorder.matching(Kind::Request, echo).at(0).body, "name=value&x=1");
  EXPECT_EQ(recorder.matching(Kind::Response, echo).at(0).body, "name=value&x=1");
  // A request comes before its response.
  auto all = recorder.all();
  EXPECT_EQ(all.front().kind, Kind::Request);
}

TEST_F(EngineTest, EncodedAndChunkedResponsesAreDeliveredDecoded) {
  start();
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/encoded?e=gzip&n=300", knownText(300)},
      {"/encoded?e=deflate&n=300", knownText(300)},
      {"/encoded?e=br&n=300", knownText(300)},
      {"/encoded?e=zstd&n=300", knownText(300)},
      {"/chunked", "first part, second part, last part\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string url = https("shop.test", c.path);
    Result got = curl({"--cacert", root, "--compressed", url});
    ASSERT_EQ(got.code, 0);
    EXPECT_EQ(got.out, c.expected);  // the client still gets what the origin sent
    ASSERT_TRUE(recorder.waitFor(Kind::Response, url));
    EXPECT_EQ(recorder.matching(Kind::Response, url).at(0).body, c.expected);
  }
}

TEST_F(EngineTest, PlainHttpKeepsItsSemantics) {
  start();
  // HEAD: headers only, the connection stays usable for the next request.
  Result got = curl({"-I", http("/big?size=5000"), "--next", "-x",
                     "127.0.0.1:" + std::to_string(engine.port()), "-w", "|%{num_connects}",
                     http("/hello")});
  ASSERT_EQ(got.code, 0);
  EXPECT_NE(got.out.find("Content-Length: 5000"), std::string::npos);
  EXPECT_NE(got.out.find("hello from the origin\n|0"), std::string::npos);

  // Expect: 100-continue with a large upload goes on for the origin to answer; hop fields do not.
  std::string upload = (dir.path / "upload.bin").string();
  std::string data(3 * 1024 * 1024 + 17, 'u');
  std::ofstream(upload, std::ios::binary) << data;
  got = curl({"-H", "Expect: 100-continue", "--data-binary", "@" + upload, "-D", "-", http("/echo")});
  ASSERT_EQ(got.code, 0);
  EXPECT_NE(got.out.find("X-Seen-Expect: 100-continue"), std::string::npos);
  EXPECT_EQ(got.out.substr(got.out.size() - data.size()), data);
  got = curl({"-H", "Proxy-Connection: keep-alive", http("/hello"), "-D", "-"});
  EXPECT_NE(got.out.find("X-Seen-Proxy-Connection: none"), std::string::npos);

  // A chunked upload; a body ended by closing; an interim 103 before the answer.
  got = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + upload, http("/echo")});
  EXPECT_EQ(got.out.size(), data.size());
  got = curl({http("/close")});
  EXPECT_EQ(got.out, "until the connection closes\n");
  got = curl({"-D", "-", http("/hints")});
  EXPECT_NE(got.out.find("103 Early Hints"), std::string::npos);
  EXPECT_NE(got.out.find("after the hints"), std::string::npos);
  ASSERT_TRUE(recorder.waitFor(Kind::Response, http("/hints")));
  EXPECT_EQ(recorder.matching(Kind::Request, http("/echo")).at(0).body, data);
}

TEST_F(EngineTest, KeepAliveReusesBothConnections) {
  start();
  std::string url = https("shop.test", "/conn");
  Result got = curl({"--cacert", root, "-w", "|%{num_connects}\n", url, url, url});
  ASSERT_EQ(got.code, 0);
  // Three answers naming the same origin-side port: one upstream connection; the client made
  // one connection too (0 new ones for the second and third request).
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = got.out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(got.out.substr(start, end - start));
  ASSERT_EQ(lines.size(), 6u);  // each answer is "port\n" followed by "|connects\n"
  EXPECT_EQ(lines[0], lines[2]);
  EXPECT_EQ(lines[2], lines[4]);
  EXPECT_EQ(lines[3], "|0");
  EXPECT_EQ(lines[5], "|0");
}

TEST_F(EngineTest, WebSocketsBecomeTunnels) {
  start();
  std::string plainWs = "ws://ws.test:" + std::to_string(plain.port()) + "/ws";
  std::string secureWs = "wss://ws.test:" + std::to_string(secure.port()) + "/ws";
  for (const std::string& url : {plainWs, secureWs}) {
    SCOPED_TRACE(url);
    Result got = run({python(), fixture("wsclient.py"), std::to_string(engine.port()), url, root});
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "hello through the tunnel\n");
    EXPECT_TRUE(recorder.waitFor(Kind::WebSocket, url));
  }
}

TEST_F(EngineTest, UpstreamFailuresGiveTheClient502AndNoResponseExchange) {
  start();
  const int closedPort = closedLocalPort();
  struct Case {
    std::string what;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"self-signed origin", "https://self.test:" + std::to_string(selfSigned.port()) + "/hello"},
      {"wrong name on the certificate",
       "https://127.0.0.1:" + std::to_string(selfSigned.port()) + "/hello"},
      {"refused https", "https://shop.test:" + std::to_string(closedPort) + "/hello"},
      {"refused http", "http://shop.test:" + std::to_string(closedPort) + "/hello"},
      {"name outside the host map", "http://unmapped.invalid:" + std::to_string(plain.port()) + "/hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result got = curl({"--cacert", root, "-o", "/dev/null", "-w", "%{http_code}", c.url});
    EXPECT_EQ(got.out, "502");
  }
  // A last request proves the engine went on, and that nothing was delivered for the failures.
  std::string hello = https("shop.test", "/hello");
  ASSERT_EQ(curl({"--cacert", root, hello}).code, 0);
  ASSERT_TRUE(recorder.waitFor(Kind::Response, hello));
  for (const auto& e : recorder.all()) {
    if (e.kind == Kind::Response) {
      EXPECT_EQ(e.url, hello);
    }
  }
}

TEST_F(EngineTest, ABlockedHandlerDoesNotStallTraffic) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> calls{0};
  engine::Handler blocking = [&](const engine::Exchange&) {
    if (calls++ == 0) {
      // Stands in for a download that takes minutes, bounded so a broken engine cannot hang.
      std::unique_lock lock(mutex);
      released.wait_for(lock, 30s, [&] { return release; });
    }
  };
  ASSERT_TRUE(engine.start(0, blocking));
  std::string url = https("shop.test", "/hello");
  std::string caRoot = engine.certificatePath();
  for (int i = 0; i < 20; ++i) {
    Result got = curl({"--cacert", caRoot, url});
    ASSERT_EQ(got.code, 0);
    ASSERT_EQ(got.out, "hello from the origin\n");
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  // Every exchange of the 20 requests still reaches the handler once it is free again.
  test_support::waitUntil([&] { return calls.load() >= 40; }, 10s, 50ms);
  EXPECT_EQ(calls.load(), 40);
}

TEST_F(EngineTest, NoHandlerCallBeginsAfterStop) {
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  std::atomic<int> calls{0};
  // An engine of this test's own, whose end joins its handler threads.
  auto own = std::make_unique<engine::Engine>(dir.path / "Bin", testConfig(pki));
  ASSERT_TRUE(own->start(0, [&](const engine::Exchange&) {
    if (stopped) ++late;
    ++calls;
  }));
  root = own->certificatePath();
  std::vector<std::unique_ptr<Child>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Child>(curlVia(
        own->port(), {"--cacert", root, "-o", "/dev/null", https("shop.test", "/big?size=20000000&pause=0.002"),
                      https("shop.test", "/hello"), http("/hello")})));
  }
  for (int i = 0; i < 20; ++i) run(curlVia(own->port(), {"--cacert", root, https("shop.test", "/hello")}));
  std::uint16_t port = own->port();
  own->stop();
  stopped = true;
  EXPECT_FALSE(own->running());
  // Its sockets are really gone, not kept open by a child process that inherited them.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  for (auto& client : clients) client->wait();  // their transfers broke off with the engine
  own->stop();  // a second stop is harmless
  // Every handler call that could still come has come once the handler threads are joined.
  own.reset();
  EXPECT_EQ(late.load(), 0);
  EXPECT_GT(calls.load(), 0);
}

TEST_F(EngineTest, StopFromInsideTheHandlerReturnsAndTheHandlerRunsOn) {
  std::atomic<bool> handlerFinished{false};
  std::atomic<int> calls{0};
  ASSERT_TRUE(engine.start(0, [&](const engine::Exchange&) {
    if (calls++ > 0) return;
    engine.stop();  // as page analysis does before it downloads on this thread
    std::this_thread::sleep_for(100ms);
    handlerFinished = true;
  }));
  Result got = curl({"--cacert", engine.certificatePath(), https("shop.test", "/hello")});
  test_support::waitUntil([&] { return handlerFinished.load(); }, 10s, 50ms);
  EXPECT_TRUE(handlerFinished);
  EXPECT_FALSE(engine.running());
  EXPECT_EQ(calls.load(), 1);
  // It can start again, as when the user ticks the box anew.
  ASSERT_TRUE(engine.start(0, recorder.handler()));
  ASSERT_EQ(curl({"--cacert", engine.certificatePath(), https("shop.test", "/hello")}).code, 0);
}

TEST_F(EngineTest, CertificatePageOffersTheRoot) {
  start();
  std::string base = "http://127.0.0.1:" + std::to_string(engine.port());
  Result page = run({"curl", "-q", "-s", base + "/"});
  ASSERT_EQ(page.code, 0);
  std::string link = "<a href=\"/fetchora-root.crt\" download>Fetchora Root 证书</a>";
  // The root's download is the page's first link, and the steps are the window's language's.
  EXPECT_EQ(page.out.find("<a "), page.out.find(link));
  EXPECT_NE(page.out.find(link), std::string::npos);
  EXPECT_NE(page.out.find("在 Linux 上信任它"), std::string::npos);
  EXPECT_NE(page.out.find("update-ca-certificates"), std::string::npos);
  Result file = run({"curl", "-q", "-s", "-D", "-", base + "/fetchora-root.crt"});
  EXPECT_NE(file.out.find("application/x-x509-ca-cert"), std::string::npos);
  EXPECT_NE(file.out.find(readFile(root)), std::string::npos);
  // The page is also reachable as a proxy request addressed to the engine itself.
  EXPECT_NE(curl({base + "/"}).out.find(link), std::string::npos);
  EXPECT_TRUE(recorder.all().empty());
}

TEST_F(EngineTest, ListensOnLoopbackOnly) {
  start();
  auto refused = [&](int family, const char* address) {
    int fd = ::socket(family, SOCK_STREAM, 0);
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(engine.port());
      ::inet_pton(AF_INET, address, &a.sin_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(engine.port());
      ::inet_pton(AF_INET6, address, &a.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(fd);
    return rc != 0;
  };
  EXPECT_FALSE(refused(AF_INET, "127.0.0.1"));
  EXPECT_TRUE(refused(AF_INET, "127.0.0.2"));
  EXPECT_TRUE(refused(AF_INET6, "::1"));
  // A second engine cannot take a port in use.
  engine::Engine second(dir.path / "Bin", testConfig(pki));
  EXPECT_FALSE(second.start(engine.port(), recorder.handler()));
}

TEST_F(EngineTest, RootIsMadeOnceAndItsKeyIsPrivate) {
  std::filesystem::path bin = dir.path / "Bin";
  struct stat st {};
  ASSERT_EQ(::stat((bin / "fetchora-root.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first = readFile(bin / "fetchora-root.crt");
  engine::Preparation prep = engine::prepareEngine(bin);
  EXPECT_TRUE(prep.filesWritten);
  EXPECT_EQ(prep.certificatePath, (bin / "fetchora-root.crt").string());
  EXPECT_EQ(readFile(bin / "fetchora-root.crt"), first);  // loaded, not made anew
  EXPECT_EQ(engine.rootCertificatePem(), first);
  // The root verifies as a CA with openssl's own check.
  Result check = run({"openssl", "x509", "-in", (bin / "fetchora-root.crt").string(), "-noout",
                      "-text"});
  EXPECT_NE(check.out.find("CA:TRUE"), std::string::npos);
  EXPECT_NE(check.out.find("prime256v1"), std::string::npos);
}

TEST(EnginePreparation, UnwritableBinGivesTheWarningNamingTheCertificate) {
  TempDir dir;
  std::filesystem::path bin = dir.path / "Bin";
  std::filesystem::create_directories(bin);
  ::chmod(bin.c_str(), 0500);
  if (::access(bin.c_str(), W_OK) == 0) {
    // Root writes into any folder; a file standing where the folder should be stops it too.
    std::filesystem::remove(bin);
    std::ofstream(bin) << "not a folder";
  }
  engine::Preparation prep = engine::prepareEngine(bin);
  EXPECT_FALSE(prep.filesWritten);
  EXPECT_EQ(prep.warningText,
            "无法写出指定文件，请检查相关权限：\r\n" + (bin / "fetchora-root.crt").string());
}

TEST_F(EngineTest, BlindTunnelsWhenNotDecrypting) {
  // The origin's own certificate reaches the client: it verifies with the test CA, not our root.
  struct Case {
    std::string what;
    bool decryption;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"decryption off", false, "shop.test"},
      {"host outside the filter", true, "other.test"},
  };
  engine::StartOptions options;
  options.decryptHost = [](std::string_view host) { return host == "shop.test"; };
  start(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine.setDecryption(c.decryption);
    std::string url = https(c.host, "/hello");
    Result got = curl({"--cacert", pki.caPem.string(), url});
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "hello from the origin\n");
    EXPECT_NE(curl({"--cacert", root, url}).code, 0);
  }
  EXPECT_TRUE(recorder.all().empty());
  // And a host inside the filter with decryption on is decrypted.
  engine.setDecryption(true);
  EXPECT_EQ(curl({"--cacert", root, https("shop.test", "/hello")}).code, 0);
  EXPECT_TRUE(recorder.waitFor(Kind::Response, https("shop.test", "/hello")));
}

TEST_F(EngineTest, BodyFilterAndCapDecideWhatIsHeld) {
  engine::StartOptions options;
  options.wantBody = [](std::string_view url) { return url.find("/encoded") != std::string_view::npos; };
  options.bodyCap = 10'000;
  start(options);
  std::string unwanted = https("shop.test", "/hello");
  std::string wanted = https("shop.test", "/encoded?e=gzip&n=100");  // 2,990 bytes decoded
  std::string tooBig = https("shop.test", "/encoded?e=gzip&n=1000");  // small packed, large decoded
  for (const auto& url : {unwanted, wanted, tooBig})
    ASSERT_EQ(curl({"--cacert", root, "-o", "/dev/null", url}).code, 0);
  ASSERT_EQ(curl({"--cacert", root, "-o", "/dev/null", https("shop.test", "/big?size=50000")}).code, 0);
  ASSERT_TRUE(recorder.waitFor(Kind::Response, https("shop.test", "/big?size=50000")));
  EXPECT_EQ(recorder.matching(Kind::Response, unwanted).at(0).body, "");
  EXPECT_EQ(recorder.matching(Kind::Response, wanted).at(0).body, knownText(100));
  EXPECT_TRUE(recorder.matching(Kind::Response, tooBig).empty());
  EXPECT_EQ(recorder.matching(Kind::Request, tooBig).size(), 1u);
}

long peakRssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(EngineTest, A200MegabyteDownloadStreamsInFlatMemory) {
  engine::StartOptions options;
  options.wantBody = [](std::string_view url) { return url.find("/big") == std::string_view::npos; };
  start(options);
  // Reset the peak so only this download counts.
  std::ofstream("/proc/self/clear_refs") << "5";
  long before = peakRssKb();
  std::string url = https("shop.test", "/big?size=209715200");
  Result got = curl({"--cacert", root, "-o", "/dev/null", "-w", "%{size_download}", url});
  ASSERT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "209715200");
  long growth = peakRssKb() - before;
  EXPECT_LT(growth, 20 * 1024) << "peak RSS grew by " << growth << " KiB";
  EXPECT_TRUE(recorder.waitFor(Kind::Response, url));
}

// Byte i of a /big body from the origin is i % 256.
bool isBigBody(const std::string& bytes, std::size_t size) {
  if (bytes.size() != size) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) != i % 256) return false;
  return true;
}

TEST_F(EngineTest, LongBodiesArriveWholeAndBothConnectionsGoOn) {
  start();
  // Past its first piece a long body moves differently from a short one, in larger pieces and,
  // when decrypted, around the TLS streams; each byte must still arrive, the handler must get the
  // whole body, and the next request must go over the same client and origin connections.
  const std::size_t size = 5'000'011;
  const std::string sizeText = std::to_string(size);
  struct Case {
    std::string big;
    std::string conn;
    std::string tlsMax;  // the newest TLS version the client offers
  };
  const std::vector<Case> cases = {
      {https("shop.test", "/big?size=" + sizeText), https("shop.test", "/conn"), "1.3"},
      {https("shop.test", "/big?size=" + sizeText + "&v=2"), https("shop.test", "/conn"), "1.2"},
      {http("/big?size=" + sizeText), http("/conn"), "1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.big);
    auto first = dir.path / "conn1", body = dir.path / "big", second = dir.path / "conn2";
    Result got = curl({"--cacert", root, "--tls-max", c.tlsMax, "-w", "%{num_connects}", "-o",
                       first.string(), "-o", body.string(), "-o", second.string(), c.conn, c.big,
                       c.conn});
    ASSERT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "100");  // one client connection for all three
    EXPECT_TRUE(isBigBody(readFile(body), size));
    EXPECT_EQ(readFile(first), readFile(second)) << "the origin connection was not used again";
    ASSERT_TRUE(recorder.waitFor(Kind::Response, c.big));
    EXPECT_TRUE(isBigBody(recorder.matching(Kind::Response, c.big).at(0).body, size));
  }
  // A long compressed body is held across its pieces and delivered decoded.
  std::string encoded = https("shop.test", "/encoded?e=gzip&n=100000");
  Result got = curl({"--cacert", root, "-o", "/dev/null", encoded});
  ASSERT_EQ(got.code, 0);
  ASSERT_TRUE(recorder.waitFor(Kind::Response, encoded));
  EXPECT_TRUE(recorder.matching(Kind::Response, encoded).at(0).body == knownText(100000));
}

TEST_F(EngineTest, StalledTransfersEndWhileSlowOnesGoOn) {
  engine::StartOptions options;
  options.transferTimeout = 2000ms;
  options.wantBody = [](std::string_view) { return false; };
  start(options);
  // Each case takes a few times the timeout; they run side by side. A transfer that stops for
  // longer than the timeout is ended; one that keeps moving, however slowly, is not.
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    std::size_t size;
    bool whole;
  };
  auto viaCurl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--cacert", root, "-o", "/dev/null", "-w", "%{size_download}"});
    return curlVia(engine.port(), args);
  };
  const std::vector<Case> cases = {
      {"origin pauses 5 s after its first 64 KiB (TLS)",
       viaCurl({https("shop.test", "/big?size=2000000&pause=5")}), 2'000'000, false},
      {"origin pauses 5 s after its first 64 KiB (plain)",
       viaCurl({http("/big?size=2000000&pause=5")}), 2'000'000, false},
      {"origin sends 64 KiB every 0.4 s (TLS)",
       viaCurl({https("shop.test", "/big?size=655360&pause=0.4")}), 655'360, true},
      {"origin sends 64 KiB every 0.4 s (plain)",
       viaCurl({http("/big?size=655360&pause=0.4")}), 655'360, true},
      {"client reads at 4 MB/s", viaCurl({"--limit-rate", "4M", https("shop.test", "/big?size=12000000")}),
       12'000'000, true},
      {"client stops reading for 6 s",
       {python(), fixture("stallclient.py"), std::to_string(engine.port()),
        https("shop.test", "/big?size=104857600"), root, "6"},
       104'857'600, false},
  };
  std::vector<std::future<Result>> results;
  for (const Case& c : cases) results.push_back(std::async(std::launch::async, [&c] { return run(c.argv); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    Result got = results[i].get();
    std::size_t received = std::strtoull(got.out.c_str(), nullptr, 10);
    if (cases[i].whole) {
      EXPECT_EQ(got.code, 0);
      EXPECT_EQ(received, cases[i].size);
    } else {
      EXPECT_LT(received, cases[i].size);
    }
  }
  Result after = curl({"--cacert", root, https("shop.test", "/hello")});
  EXPECT_EQ(after.out, "hello from the origin\n");
}

// Sends raw bytes on a fresh connection and returns what came back until the engine closed it.
std::string rawExchange(std::uint16_t port, const std::string& bytes, int byteDelayMs = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connect";
  if (byteDelayMs == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } else {
    for (char c : bytes) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(byteDelayMs));
    }
  }
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, n);
  ::close(fd);
  return out;
}

TEST_F(EngineTest, MalformedAndSlowRequestsEndOnlyTheirOwnConnection) {
  engine::StartOptions options;
  options.headerTimeout = 1500ms;
  start(options);
  std::string garbage;
  for (int i = 0; i < 300; ++i) garbage += static_cast<char>((i * 37 + 11) % 256);
  const std::vector<std::string> malformed = {
      garbage,
      "GET http://shop.test:" + std::to_string(plain.port()) + "/hello HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
      "GET http://sh op.test/ HTTP/1.1\r\n\r\n",
      "CONNECT 127.0.0.1:" + std::to_string(engine.port()) + " HTTP/1.1\r\n\r\n",
      "GET ftp://shop.test/ HTTP/1.1\r\n\r\n",
      "GET http://shop.test:99999/ HTTP/1.1\r\n\r\n",
  };
  // A client sending one byte at a time never finishes its head and is cut off by the timeout,
  // while the others are served.
  std::string slowAnswer;
  std::thread slow([&] {
    slowAnswer = rawExchange(engine.port(), "GET http://shop.test/hello HTTP/1.1\r\nHost: shop.test\r\n", 300);
  });
  for (const auto& bytes : malformed) {
    std::string answer = rawExchange(engine.port(), bytes);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  }
  Result got = curl({"--cacert", root, https("shop.test", "/hello"), http("/hello")});
  EXPECT_EQ(got.out, "hello from the origin\nhello from the origin\n");
  slow.join();
  EXPECT_EQ(slowAnswer, "");  // closed without an answer
}

TEST_F(EngineTest, LoadOf200ConnectionsAnd10000Requests) {
  engine::StartOptions options;
  options.wantBody = [](std::string_view) { return false; };
  start(options);
  std::atomic<int> calls{0};
  std::string config = (dir.path / "urls.txt").string();
  {
    std::ofstream out(config);
    for (int i = 0; i < 10'000; ++i) {
      out << "url = \"" << (i % 2 ? http("/hello?") : https("shop.test", "/hello?")) << i << "\"\n";
      out << "output = \"/dev/null\"\n";
    }
  }
  Result got = curl({"--cacert", root, "--parallel", "--parallel-max", "200", "--parallel-immediate",
                     "-w", "%{http_code}\n", "-K", config});
  int ok = 0, other = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = got.out.find('\n', start)) != std::string::npos; start = end + 1)
    (got.out.compare(start, end - start, "200") == 0 ? ok : other)++;
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(ok, 10'000);
  EXPECT_EQ(other, 0);
  (void)calls;
}

}  // namespace
}  // namespace engine_test
