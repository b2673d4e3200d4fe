// The decrypting handshakes under way at once are bounded: past the limit a CONNECT waits for its
// turn, and gets 503 when none comes in time.

#include <chrono>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace engine_test {
namespace {

// A client that asks for a tunnel to shop.test and then says nothing.
class Tunnel {
 public:
  explicit Tunnel(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
    const std::string connect = "CONNECT shop.test:443 HTTP/1.1\r\nHost: shop.test:443\r\n\r\n";
    if (::send(fd_, connect.data(), connect.size(), 0) != static_cast<ssize_t>(connect.size())) ADD_FAILURE() << "send";
  }
  ~Tunnel() { close(); }
  void say(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // What the engine answered within limit (empty: nothing yet).
  std::string answer(std::chrono::milliseconds limit) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[512];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

TEST(EnginePending, HandshakesPastTheLimitWaitTheirTurnOrGet503) {
  TempDir dir;
  TestPki pki(dir.path);
  Recorder recorder;
  engine::Engine engine(dir.path / "Bin", testConfig(pki));
  engine::StartOptions options;
  options.pendingHandshakes = 2;
  options.handshakeWait = std::chrono::milliseconds(1500);
  ASSERT_TRUE(engine.start(0, recorder.handler(), options));
  const std::chrono::seconds plenty(10);
  Tunnel first(engine.port()), second(engine.port());
  EXPECT_EQ(first.answer(plenty).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(second.answer(plenty).rfind("HTTP/1.1 200 ", 0), 0u);
  // The third waits and, no slot coming, is refused.
  Tunnel third(engine.port());
  EXPECT_EQ(third.answer(std::chrono::milliseconds(500)), "");
  std::string refused = third.answer(plenty);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  EXPECT_NE((refused + third.answer(std::chrono::milliseconds(2000))).find("too many pending connections"),
            std::string::npos);
  // The fourth waits too, and has its turn when the first goes away.
  Tunnel fourth(engine.port());
  EXPECT_EQ(fourth.answer(std::chrono::milliseconds(300)), "");
  first.close();
  EXPECT_EQ(fourth.answer(plenty).rfind("HTTP/1.1 200 ", 0), 0u);
  // A tunnel that finishes its handshake frees its slot as well: after one, two more fit at once.
  second.close();
  fourth.close();
  std::string ok = run({python(), fixture("hello.py"), std::to_string(engine.port()), "shop.test:443", "--sni",
                        "shop.test"})
                       .out;
  EXPECT_EQ(ok.rfind("hello ", 0), 0u) << ok;
  Tunnel fifth(engine.port()), sixth(engine.port());
  EXPECT_EQ(fifth.answer(plenty).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(sixth.answer(std::chrono::milliseconds(1000)).rfind("HTTP/1.1 200 ", 0), 0u);
}

TEST(EnginePending, AStopWhileHandshakesAndCONNECTsWaitEndsThemAll) {
  // Half a ClientHello leaves a handshake under way; a CONNECT past the limit waits for a slot.
  TempDir dir;
  TestPki pki(dir.path);
  Recorder recorder;
  engine::Engine engine(dir.path / "Bin", testConfig(pki));
  engine::StartOptions options;
  options.pendingHandshakes = 1;
  ASSERT_TRUE(engine.start(0, recorder.handler(), options));
  Tunnel shaking(engine.port());
  ASSERT_EQ(shaking.answer(std::chrono::seconds(10)).rfind("HTTP/1.1 200 ", 0), 0u);
  shaking.say(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  Tunnel waiting(engine.port());
  EXPECT_EQ(waiting.answer(std::chrono::milliseconds(300)), "");
  engine.stop();
  // Both connections are closed, and the engine starts again.
  EXPECT_EQ(shaking.answer(std::chrono::seconds(5)), "");
  EXPECT_EQ(waiting.answer(std::chrono::seconds(5)), "");
  ASSERT_TRUE(engine.start(0, recorder.handler(), options));
  Tunnel again(engine.port());
  EXPECT_EQ(again.answer(std::chrono::seconds(10)).rfind("HTTP/1.1 200 ", 0), 0u);
}

}  // namespace
}  // namespace engine_test
