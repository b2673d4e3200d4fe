#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "engine/engine.h"
#include "tests/support/child.h"

namespace engine_test {

using Kind = engine::Exchange::Kind;

// A scratch directory removed at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  std::filesystem::path path;
};

struct Result {
  int code = -1;
  std::string out;
};

// Runs argv (no shell) with a clean environment plus extra, waits, returns exit code and stdout.
Result run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});

// A child process started by the test with the clean environment plus extra, as run starts it,
// its standard output on a pipe; stopped by its id (SIGTERM) at the end.
class Child : public test_support::Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
  void kill(int signal) { this->signal(signal); }
};

// A test CA and certificates made with the openssl tool: origin.pem for the test names and
// 127.0.0.1, signed by ca.pem; self.pem self-signed.
struct TestPki {
  explicit TestPki(const std::filesystem::path& dir);
  std::filesystem::path caPem, originCert, originKey, selfCert, selfKey;
  std::string caText;
};

// The Python origin server of fixtures/origin.py.
class OriginServer {
 public:
  OriginServer(const std::filesystem::path& cert = {}, const std::filesystem::path& key = {});
  std::uint16_t port() const { return port_; }

 private:
  Child child_;
  std::uint16_t port_ = 0;
};

// The raw origin of fixtures/rawrigin.py; what each of its connections received, in order.
class RawOrigin {
 public:
  explicit RawOrigin(const std::filesystem::path& logDir, const TestPki* pki = nullptr,
                     const std::vector<std::string>& options = {});
  std::uint16_t port() const { return port_; }
  std::vector<std::string> connections() const;
  std::string all() const;

 private:
  std::filesystem::path logDir_;
  Child child_;
  std::uint16_t port_ = 0;
};

// Collects exchanges from the engine's handler thread.
class Recorder {
 public:
  engine::Handler handler();
  std::vector<engine::Exchange> all() const;
  std::vector<engine::Exchange> matching(Kind kind, const std::string& url) const;
  // Waits (bounded) until an exchange of this kind and URL arrived; true when it did.
  bool waitFor(Kind kind, const std::string& url,
               std::chrono::seconds limit = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<engine::Exchange> exchanges_;
};

extern const std::vector<std::string> testNames;
std::string fixture(const std::string& name);
std::string python();
engine::TestConfig testConfig(const TestPki& pki);

// curl through the engine at port; -q first so no curlrc is read.
std::vector<std::string> curlVia(std::uint16_t proxyPort, std::vector<std::string> args);

std::string readFile(const std::filesystem::path& path);

// A port of 127.0.0.1 that was just free and is closed again, so connections to it are refused.
int closedLocalPort();

// text compressed by zlib: windowBits 15 + 16 for gzip, 15 for deflate, -15 for raw deflate.
std::string zlibPack(const std::string& text, int windowBits);

}  // namespace engine_test
