#include "download/childprocess.h"

#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "download/childguard.h"
#include "util/log.h"

extern char** environ;

namespace download {

namespace {

// A child we stop watching is still reaped when it ends, so that none lingers as a zombie.
void reapWhenDone(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

ChildProcess::~ChildProcess() {
  closeInput();
  closePipe();
  if (pid_ > 0 && !exited()) reapWhenDone(pid_);
}

// Kept whole: its pipes and the spawn's file actions and attributes are made and released together,
// on the one path that starts the child and on each that fails.
bool ChildProcess::start(const std::vector<std::string>& argv, Options options) {
  if (argv.empty() || pid_ > 0) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  int in[2] = {-1, -1};
  if (options.inputPipe && ::pipe2(in, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.inputPipe)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // Nothing else of ours reaches the child, whoever opened it and however (a socket opened by
  // another thread just now is not yet marked close-on-exec).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  if (in[0] >= 0) ::close(in[0]);
  if (rc != 0) {
    ::close(fds[0]);
    if (in[1] >= 0) ::close(in[1]);
    util::log::toolNotStarted(argv, rc);
    return false;
  }
  util::log::toolStarted(pid, argv);
  if (in[1] >= 0) ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  input_ = in[1];
  if (options.endSignal != 0) endWithProgram(pid, options.endSignal, fds[0]);
  pid_ = pid;
  pipe_ = fds[0];
  exitCode_.reset();
  return true;
}

ChildProcess::Read ChildProcess::read(std::string& out, std::chrono::milliseconds timeout) {
  if (pipe_ < 0) return Read::Closed;
  pollfd watch{pipe_, POLLIN, 0};
  const int ready = ::poll(&watch, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return Read::Quiet;
  // Everything waiting now, in one piece, as far as it goes without blocking.
  bool any = false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(pipe_, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      any = true;
      if (static_cast<std::size_t>(n) < sizeof buffer) break;
      pollfd more{pipe_, POLLIN, 0};
      if (::poll(&more, 1, 0) <= 0) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      closePipe();
      return any ? Read::Output : Read::Closed;
    }
    break;
  }
  return any ? Read::Output : Read::Quiet;
}

bool ChildProcess::exited() {
  if (exitCode_) return true;
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return false;
  if (done < 0) {
    exitCode_ = -1;
    util::log::toolEnded(pid_, -1);
    return true;
  }
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  util::log::toolEnded(pid_, *exitCode_);
  return true;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto due = std::chrono::steady_clock::now() + timeout;
  std::string discarded;
  while (!exited()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    if (read(discarded, std::min(left, std::chrono::milliseconds(50))) == Read::Closed)
      ::usleep(5000);  // the pipe is gone but the child has not been reaped yet
    discarded.clear();
  }
  return true;
}

void ChildProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void ChildProcess::closePipe() {
  if (pipe_ >= 0) ::close(pipe_);
  pipe_ = -1;
}

}  // namespace download
