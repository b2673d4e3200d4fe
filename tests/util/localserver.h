#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <signal.h>

#include "download/childprocess.h"

namespace testing_support {

// A fixture server started from an argument vector that prints "port N" as its first line and
// serves on 127.0.0.1 until the test ends it (by its own pid).
class LocalServer {
public:
  explicit LocalServer(const std::vector<std::string>& argv) {
    if (!child_.start(argv)) return;
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (child_.read(out, std::chrono::milliseconds(100)) == download::ChildProcess::Read::Closed) break;
      const std::size_t at = out.find("port ");
      const std::size_t end = at == std::string::npos ? at : out.find('\n', at);
      if (end != std::string::npos) {
        port_ = std::stoi(out.substr(at + 5, end - at - 5));
        break;
      }
    }
  }
  ~LocalServer() {
    if (child_.pid() > 0 && !child_.exited()) {
      ::kill(child_.pid(), SIGTERM);
      child_.waitForExit(std::chrono::seconds(5));
    }
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Everything the server has printed after its port line, as far as it has come.
  const std::string& said() {
    while (child_.read(said_, std::chrono::milliseconds(0)) == download::ChildProcess::Read::Output) {
    }
    return said_;
  }

private:
  download::ChildProcess child_;
  int port_ = 0;
  std::string said_;
};

}  // namespace testing_support
