// One budget for all held bodies: many long wanted bodies at once stay within it, the ones that
// would pass it stream through unheld and count as dropped; lines that never end cost nothing. The
// engine runs in a process of its own (tests/engine/engine_helper.cpp), so that its peak memory
// can be read from /proc.

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace engine_test {
namespace {

long peakRssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The engine serving with the default options (engine_helper serve).
class EngineProcess {
 public:
  explicit EngineProcess(const std::filesystem::path& binDir, const std::string& mode = "serve",
                         const std::vector<std::string>& more = {})
      : child_([&] {
          std::vector<std::string> argv = {FETCHORA_ENGINE_HELPER, mode, binDir.string()};
          argv.insert(argv.end(), more.begin(), more.end());
          return argv;
        }()) {
    std::string ready = child_.readLine();
    if (ready.rfind("ready ", 0) != 0) throw std::runtime_error("engine did not start: " + ready);
    port_ = static_cast<std::uint16_t>(std::stoi(ready.substr(6)));
  }
  std::uint16_t port() const { return port_; }
  long peakKb() const { return peakRssKb(child_.pid()); }
  bool alive() const { return ::waitpid(child_.pid(), nullptr, WNOHANG) == 0; }
  pid_t pid() const { return child_.pid(); }

 private:
  Child child_;
  std::uint16_t port_ = 0;
};

TEST(BodyBudget, ManyLongWantedBodiesAtOnceStayWithinIt) {
  TempDir dir;
  OriginServer origin;
  Child engine({FETCHORA_ENGINE_HELPER, "hold", (dir.path / "Bin").string()});
  std::string ready = engine.readLine();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(ready.substr(6)));
  long before = peakRssKb(engine.pid());

  const int clients = 50;
  const std::size_t size = 60u << 20;
  const long budgetKb = 256 * 1024;  // the start options' default
  std::vector<std::future<Result>> downloads;
  for (int i = 0; i < clients; ++i) {
    std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/big?size=" +
                      std::to_string(size) + "&n=" + std::to_string(i);
    auto argv = curlVia(port, {"-o", "/dev/null", "-w", "%{size_download}", url});
    downloads.push_back(std::async(std::launch::async, [argv] { return run(argv); }));
  }
  for (auto& download : downloads) {
    Result got = download.get();
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, std::to_string(size));  // held or not, every client gets its whole body
  }
  long peak = peakRssKb(engine.pid());
  // Beyond the budget only the relay's buffers, which have a budget of their own, and the
  // engine's start-up memory; without the budget 50 bodies of 60 MiB would take 3 GB.
  const long bufferBudgetKb = 96 * 1024;  // the start options' default
  EXPECT_LT(peak, budgetKb + bufferBudgetKb + 32 * 1024) << "peak RSS " << peak << " KiB, at start " << before << " KiB";

  engine.kill(SIGUSR1);
  engine.kill(SIGTERM);
  std::istringstream counts(engine.readLine());
  std::string word;
  std::size_t recv = 0, whole = 0, dropped = 0;
  counts >> word >> recv >> word >> whole >> word >> dropped;
  EXPECT_EQ(engine.wait(), 0);
  // What was held reached the handler whole; the rest was dropped, not delivered cut.
  EXPECT_GE(recv, 1u);
  EXPECT_EQ(whole, recv);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(recv + dropped, static_cast<std::size_t>(clients));
}

// Sends bytes on one plain connection to the engine, then (with forever) the part again and again
// until 500 MB have gone or the engine closes; what came back.
std::string sendRaw(const TempDir& dir, std::uint16_t port, const std::string& bytes,
                    const std::string& forever = {}) {
  static int sent = 0;
  auto file = dir.path / ("request-" + std::to_string(++sent));
  std::ofstream(file, std::ios::binary) << bytes;
  std::vector<std::string> argv = {python(), fixture("rawclient.py"), file.string(), std::to_string(port)};
  if (!forever.empty()) {
    auto part = dir.path / ("part-" + std::to_string(sent));
    std::ofstream(part, std::ios::binary) << forever;
    argv.insert(argv.end(), {"--forever", part.string()});
  }
  return run(argv).out;
}

TEST(LineLimits, LinesThatNeverEndAreCutInFlatMemory) {
  TempDir dir;
  RawOrigin origin(dir.path / "log");
  EngineProcess engine(dir.path / "Bin");
  std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  auto request = [&](const std::string& method, const std::string& path, const std::string& fields) {
    return method + " http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n" + fields + "\r\n";
  };
  // Warm up, so that the engine's own start-up memory is not counted as growth.
  ASSERT_NE(sendRaw(dir, engine.port(), request("GET", "/warm", "Connection: close\r\n")).find("/warm\n"),
            std::string::npos);
  long before = engine.peakKb();

  // From the origin: each would grow the engine by the 500 MB it sends.
  for (std::string name : {"extension", "size-line", "trailer"}) {
    SCOPED_TRACE(name);
    std::string answer = sendRaw(dir, engine.port(), request("GET", "/forever/" + name, ""));
    EXPECT_EQ(answer.rfind("HTTP/1.1 502 ", 0), 0u) << answer.substr(0, 200);
  }
  // From the client: an upload whose chunk line or trailer never ends.
  struct Upload {
    std::string what, start, part;
  };
  const std::vector<Upload> uploads = {
      {"extension", "5;a=", std::string(65536, 'b')},
      {"size line", "5", std::string(65536, '0')},
      {"trailer", "5\r\nhello\r\n0\r\n", "X-Trailer: " + std::string(65000, 't') + "\r\n"},
  };
  for (const Upload& upload : uploads) {
    SCOPED_TRACE(upload.what);
    std::string answer = sendRaw(dir, engine.port(),
                                 request("POST", "/upload", "Transfer-Encoding: chunked\r\n") + upload.start,
                                 upload.part);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer.substr(0, 200);
  }
  long after = engine.peakKb();
  EXPECT_LT(after - before, 20 * 1024) << "peak RSS " << after << " KiB, before " << before << " KiB";
  // The engine went on.
  ASSERT_TRUE(engine.alive());
  EXPECT_NE(sendRaw(dir, engine.port(), request("GET", "/after", "Connection: close\r\n")).find("/after\n"),
            std::string::npos);
}

TEST(ConnectionBuffers, ManyLongTransfersStayWithinTheirOwnLimit) {
  // Nothing is held: what grows is the connections' own buffers. The large ones of long bodies
  // come out of a budget of their own (96 MiB by default); the others relay in small pieces.
  TempDir dir;
  TestPki pki(dir.path);
  OriginServer origin(pki.originCert, pki.originKey);
  EngineProcess engine(dir.path / "Bin", "stream", {pki.caPem.string()});
  std::string root = (dir.path / "Bin" / "fetchora-root.crt").string();
  long before = engine.peakKb();
  const int clients = 100;
  const std::size_t size = 16u << 20;
  std::vector<std::future<Result>> downloads;
  for (int i = 0; i < clients; ++i) {
    std::string url = "https://127.0.0.1:" + std::to_string(origin.port()) + "/big?size=" +
                      std::to_string(size) + "&n=" + std::to_string(i);
    // Clients slower than the origin, so that the engine has its pieces full.
    auto argv = curlVia(engine.port(), {"--cacert", root, "--limit-rate", "8M", "-o", "/dev/null", "-w", "%{size_download}", url});
    downloads.push_back(std::async(std::launch::async, [argv] { return run(argv); }));
  }
  for (auto& download : downloads) {
    Result got = download.get();
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, std::to_string(size));
  }
  long growth = engine.peakKb() - before;
  // The large buffers' budget and about 1 MiB a connection for the small ones and TLS; without
  // that budget they took about 2.7 MiB each here.
  EXPECT_LT(growth, 96 * 1024 + clients * 1024) << "peak RSS grew by " << growth << " KiB";
}

TEST(DescriptorLimit, ManyIdleConnectionsLeaveRoomForANormalRequest) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2600)
    GTEST_SKIP() << "the hard descriptor limit (" << own.rlim_max << ") leaves no room for 1,100 connections";
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  TempDir dir;
  OriginServer origin;
  // Started as the desktop starts programs, with 1,024 descriptors.
  EngineProcess engine(dir.path / "Bin", "serve-few-descriptors");
  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(engine.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    idle.push_back(fd);
  }
  Result got = run(curlVia(engine.port(), {"--max-time", "20", "http://127.0.0.1:" + std::to_string(origin.port()) + "/hello"}));
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "hello from the origin\n");
  // The engine raised its own limit to the hard one.
  std::ifstream limits("/proc/" + std::to_string(engine.pid()) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream values(line.substr(14));
    std::string soft, hard;
    values >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
  }
}

}  // namespace
}  // namespace engine_test
