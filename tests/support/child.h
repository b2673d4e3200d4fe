#pragma once

// A program that a test starts: exactly the environment the test gives it (and the hook that ends
// Python fixtures with the test, where that environment has none), standard input from /dev/null, standard output on a pipe that
// the test reads, ended by its pid unless the test has waited for it. Header-only, so that each
// test program can take it.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

class Child {
public:
  // Where the child's standard error goes: onto the pipe with its output, to the test's own, or
  // nowhere.
  enum class Errors { WithOutput, ToTest, Dropped };

  // endSignal is what ends it at the end when the test has not waited for it.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        Errors errors = Errors::WithOutput, int endSignal = SIGKILL)
      : endSignal_(endSignal) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (errors == Errors::WithOutput) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (errors == Errors::Dropped) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = argv, vars = env;
    // Keeps the hook that ends Python fixtures with the test, unless env has one of its own.
    const bool ownHooks =
        std::any_of(vars.begin(), vars.end(), [](const std::string& v) { return v.rfind("PYTHONPATH=", 0) == 0; });
    if (const char* hooks = std::getenv("PYTHONPATH"); hooks && !ownHooks)
      vars.push_back(std::string("PYTHONPATH=") + hooks);
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : vars) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    out_ = fds[0];
  }
  ~Child() {
    if (!waited_) {
      ::kill(pid_, endSignal_);
      wait();
    }
    ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // One line of its output; empty at its end, or when none comes within 30 s (a test waiting for
  // a line that never comes fails instead of hanging).
  std::string readLine() {
    std::string line;
    for (char c;;) {
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, 30'000) <= 0) break;
      const ssize_t n = ::read(out_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    return line;
  }
  // Everything it writes until it closes its output, or until four minutes have passed (a child
  // that never ends fails its test instead of hanging it).
  std::string readAll() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    std::string all;
    char buffer[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd ready{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
  }
  // Everything it writes until it ends, as readAll, then its exit code.
  int finish(std::string* output = nullptr) {
    std::string all = readAll();
    if (output) *output = std::move(all);
    return wait();
  }
  void signal(int number) {
    if (!waited_) ::kill(pid_, number);
  }
  // Its exit code, or 128 + the signal that ended it.
  int wait() {
    if (waited_) return code_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }
  bool running() {
    if (waited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    waited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  pid_t pid() const { return pid_; }

private:
  int endSignal_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool waited_ = false;
  int code_ = -1;
};

}  // namespace test_support
