// The engine's faults in the program's log: what failed, for a client that speaks plain HTTP into a
// decrypted tunnel, and the ordinary end of a connection left out; and the requests the engine
// answered itself, with why.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"
#include "tests/support/wait.h"
#include "util/log.h"

namespace engine_test {
namespace {

// Opens a connection to the engine, sends bytes, reads until the peer closes or 3 s of quiet, and
// closes.
std::string exchange(std::uint16_t port, const std::string& first, const std::string& then) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "no connect";
  }
  std::string out;
  char buffer[4096];
  ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  for (ssize_t n; out.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  if (!then.empty()) {
    ::send(fd, then.data(), then.size(), MSG_NOSIGNAL);
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string logText(const std::filesystem::path& runDir) {
  std::ifstream in(runDir / "Bin" / "fetchora.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A decrypting engine whose run directory's log is open.
class EngineFailureLog : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(engine.start(0, recorder.handler()));
    ASSERT_TRUE(util::log::open(dir.path.string()));
  }
  void TearDown() override { util::log::close(); }

  TempDir dir;
  TestPki pki{dir.path};
  Recorder recorder;
  engine::Engine engine{dir.path / "Bin", testConfig(pki)};
};

TEST_F(EngineFailureLog, AClientSpeakingNoTlsInADecryptedTunnelIsLogged) {

  // A client that reads its answer and hangs up is no fault.
  const std::string plain = exchange(engine.port(), "GET http://127.0.0.1:" + std::to_string(engine.port()) +
                                                        "/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "");
  ASSERT_NE(plain.find("HTTP/1.1 "), std::string::npos) << plain;
  const std::string answer = exchange(engine.port(), "CONNECT shop.test:443 HTTP/1.1\r\nHost: shop.test:443\r\n\r\n",
                                      "GET / HTTP/1.1\r\nHost: shop.test\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  std::string log;
  test_support::waitUntil(
      [&] {
        log = logText(dir.path);
        return log.find("] engine: ") != std::string::npos;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50));
  util::log::close();
  // The one fault of this run, named by the step it stopped (the TLS handshake).
  const std::size_t at = log.find("] engine: ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.substr(at, log.find('\n', at) - at).find("handshake"), std::string::npos) << log;
  std::size_t engineLines = 0;
  for (std::size_t p = log.find("] engine: "); p != std::string::npos; p = log.find("] engine: ", p + 1)) ++engineLines;
  EXPECT_EQ(engineLines, 1u) << log;
}

TEST_F(EngineFailureLog, ARequestTheEngineAnswersItselfIsLoggedWithWhy) {
  struct Case {
    std::string request;
    std::string status;   // the answer's status line begins so
    std::string logLine;  // the log line ends so
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", "engine: answered 400: HTTP/1.1 request without Host"},
      // The client reads only "Bad request"; the log names the rule.
      {"GET http://127.0.0.1:1/x HTTP/1.1\r\nHost: 127.0.0.1:1\nX: y\r\n\r\n", "HTTP/1.1 400 ",
       "engine: answered 400: request head: bare LF"},
      // Port 1 on the loopback address: refused at once, nothing leaves the machine.
      {"GET http://127.0.0.1:1/x HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "HTTP/1.1 502 ",
       "engine: answered 502: cannot reach 127.0.0.1: Connection refused"},
  };
  std::string log;
  for (const Case& c : cases) {
    const std::string answer = exchange(engine.port(), c.request, "");
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.request << answer;
    test_support::waitUntil(
        [&] {
          log = logText(dir.path);
          return log.find(c.logLine + "\n") != std::string::npos;
        },
        std::chrono::seconds(2));
    EXPECT_NE(log.find(c.logLine + "\n"), std::string::npos) << c.request << log;
  }
}

}  // namespace
}  // namespace engine_test
