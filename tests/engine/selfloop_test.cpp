// CONNECTs that would loop back into the engine, and the leaf for an IPv6 literal without SNI.

#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "support.h"

namespace engine_test {
namespace {

// Sends one request head on a fresh connection and returns the first answer's bytes (until close
// or a 3 s quiet).
std::string ask(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connect";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    out.append(buffer, n);
    if (out.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return out;
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(SelfLoop, EverySpellingOfTheEnginesOwnAddressIsRefused) {
  // Without a test host map: the spellings go through the system's own address parsing (all
  // numeric, so nothing is looked up).
  TempDir dir;
  Recorder recorder;
  engine::Engine engine(dir.path / "Bin");
  engine.setDecryption(false);
  ASSERT_TRUE(engine.start(0, recorder.handler()));
  std::string port = std::to_string(engine.port());
  const std::vector<std::string> spellings = {"127.1", "0", "2130706433", "0x7f000001",
                                              "[::ffff:127.0.0.1]", "127.0.0.1", "localhost", "[::1]"};
  std::size_t before = 0;
  for (int round = 0; round < 4; ++round) {
    // The first round opens what the engine keeps for good (the resolver's own descriptors).
    if (round == 1) before = openDescriptors();
    for (const std::string& host : spellings) {
      SCOPED_TRACE(host);
      std::string answer = ask(engine.port(), "CONNECT " + host + ":" + port + " HTTP/1.1\r\nHost: " + host +
                                                   ":" + port + "\r\n\r\n");
      EXPECT_TRUE(answer.rfind("HTTP/1.1 502 ", 0) == 0 || answer.rfind("HTTP/1.1 400 ", 0) == 0) << answer;
    }
  }
  // Nothing of the refused tunnels stays open.
  EXPECT_LE(openDescriptors(), before + 2);
  EXPECT_TRUE(engine.running());
}

TEST(SelfLoop, AnIpv6LiteralWithoutSniGetsALeafForTheAddress) {
  TempDir dir;
  TestPki pki(dir.path);
  Recorder recorder;
  engine::Engine engine(dir.path / "Bin", testConfig(pki));
  ASSERT_TRUE(engine.start(0, recorder.handler()));
  Result got = run({python(), fixture("nosni.py"), std::to_string(engine.port()), "[::1]:443",
                    engine.certificatePath()});
  EXPECT_EQ(got.code, 0) << got.out;
  EXPECT_EQ(got.out, "IP Address=0:0:0:0:0:0:0:1\n");
}

}  // namespace
}  // namespace engine_test
