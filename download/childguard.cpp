#include "download/childguard.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/guardprocess.h"

namespace download {

namespace {

// What the program tells the guard about one child; the child's pidfd travels beside it.
struct Order {
  int signal;
  pid_t pid;  // used only where the kernel has no pidfds
  bool pidfd;   // the first descriptor sent beside it is the child's pidfd
  bool output;  // the next (or only) one is the read end of the child's output pipe
};

constexpr int maxChildren = 1024;
// After the signals, how long the children have to close their files before SIGKILL.
constexpr int graceMilliseconds = 3500;

// The guard's tables. Static, so that the guard process (a fork of a threaded program) needs no
// allocation: it only makes system calls, which are safe there whatever the other threads held.
struct Watched {
  int pidfd;  // -1: a free slot
  pid_t pid;  // where there is no pidfd
  int signal;
  // The read end of the child's output pipe, held so that the child's last words after the
  // program's end (ffmpeg's "Exiting normally" before it writes its file's index) do not end it by
  // SIGPIPE; read off only once the program has gone. -1 when none.
  int output;
};
Watched watched[maxChildren];
pollfd polled[2 * maxChildren + 1];
char drained[65536];

void closeWatched(Watched& child) {
  if (child.pidfd >= 0) ::close(child.pidfd);
  if (child.output >= 0) ::close(child.output);
  child = {-1, 0, 0, -1};
}

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void sendSignal(const Watched& child, int signal) {
  if (child.pidfd >= 0)
    ::syscall(SYS_pidfd_send_signal, child.pidfd, signal, nullptr, 0);
  else if (child.pid > 1)
    ::kill(child.pid, signal);
}

long long nowMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Takes one order off the socket; false once the program has gone.
bool takeOrder(int socket) {
  Order order{};
  char control[CMSG_SPACE(2 * sizeof(int))];
  iovec data{&order, sizeof order};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  int fds[2] = {-1, -1};
  int count = 0;
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part))
    if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS) {
      count = static_cast<int>((part->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      if (count > 2) count = 2;
      std::memcpy(fds, CMSG_DATA(part), count * sizeof(int));
    }
  const auto dropAll = [&] {
    for (int i = 0; i < count; ++i) ::close(fds[i]);
  };
  if (n != static_cast<ssize_t>(sizeof order) || count != int{order.pidfd} + int{order.output}) {
    dropAll();
    return true;
  }
  const int pidfd = order.pidfd ? fds[0] : -1;
  const int output = order.output ? fds[count - 1] : -1;
  for (Watched& slot : watched) {
    if (slot.pidfd >= 0 || slot.pid > 0) continue;
    slot = {pidfd, pidfd >= 0 ? 0 : order.pid, order.signal, output};
    return true;
  }
  dropAll();  // full: this child goes unguarded
  return true;
}

// Takes the program's orders until its socket closes: the program has gone.
void watchWhileTheProgramRuns(int socket) {
  for (;;) {
    polled[0] = {socket, POLLIN, 0};
    int count = 1;
    int slotOf[maxChildren + 1];
    for (int i = 0; i < maxChildren; ++i) {
      if (watched[i].pidfd < 0) continue;
      slotOf[count] = i;
      polled[count++] = {watched[i].pidfd, POLLIN, 0};
    }
    if (::poll(polled, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A child that has ended needs nothing more.
    for (int k = 1; k < count; ++k)
      if (polled[k].revents) closeWatched(watched[slotOf[k]]);
    if (polled[0].revents && !takeOrder(socket)) break;
  }
}

// Sends each child still running its end signal, lets the children end within the grace time while
// their output is drained (a child blocked writing to a full pipe could not end), then kills the rest.
void endTheChildren() {
  for (const Watched& child : watched)
    if (child.pidfd >= 0 || child.pid > 0) sendSignal(child, child.signal);
  const long long due = nowMilliseconds() + graceMilliseconds;
  for (;;) {
    // The children that still run, and the output of every child that still has a writer.
    int count = 0;
    bool anyRunning = false;
    for (const Watched& child : watched) {
      if (child.pidfd >= 0) {
        polled[count++] = {child.pidfd, POLLIN, 0};
        anyRunning = true;
      }
      if (child.output >= 0) polled[count++] = {child.output, POLLIN, 0};
    }
    if (!anyRunning) break;
    const long long left = due - nowMilliseconds();
    if (left <= 0) break;
    ::poll(polled, static_cast<nfds_t>(count), static_cast<int>(left < 100 ? left : 100));
    for (int k = 0; k < count; ++k) {
      if (!polled[k].revents) continue;
      for (Watched& child : watched) {
        if (child.pidfd == polled[k].fd) {
          ::close(child.pidfd);
          child.pidfd = -1;
          child.pid = 0;
        } else if (child.output == polled[k].fd && ::read(child.output, drained, sizeof drained) <= 0) {
          ::close(child.output);
          child.output = -1;
        }
      }
    }
  }
  for (const Watched& child : watched)
    if (child.pidfd >= 0 || child.pid > 0) sendSignal(child, SIGKILL);
}

// The guard process. It holds nothing of the program but its socket (the engine's listening
// sockets and every pipe stay the program's), ignores the terminal's signals, and lives until the
// program has gone and the children with it.
[[noreturn]] void guardMain(int socket) {
  socket = util::becomeGuardProcess(socket);
  for (Watched& slot : watched) slot = {-1, 0, 0, -1};
  watchWhileTheProgramRuns(socket);
  endTheChildren();
  ::_exit(0);
}

struct Guard {
  std::mutex mutex;
  int socket = -1;
  pid_t pid = -1;
};

Guard& guard() {
  static Guard instance;
  return instance;
}

bool startGuard(Guard& g) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    guardMain(ends[1]);
  }
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return false;
  }
  g.socket = ends[0];
  g.pid = pid;
  return true;
}

bool sendOrder(int socket, Order order, int pidfd, int output) {
  order.pidfd = pidfd >= 0;
  order.output = output >= 0;
  int fds[2];
  int count = 0;
  if (pidfd >= 0) fds[count++] = pidfd;
  if (output >= 0) fds[count++] = output;
  iovec data{&order, sizeof order};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  char control[CMSG_SPACE(2 * sizeof(int))]{};
  if (count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* part = CMSG_FIRSTHDR(&message);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(part), fds, count * sizeof(int));
  }
  ssize_t n;
  do n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof order);
}

}  // namespace

void endWithProgram(pid_t child, int signal, int output) {
  if (child <= 1) return;
  const int pidfd = openPidfd(child);
  Guard& g = guard();
  {
    std::lock_guard lock(g.mutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (g.socket < 0 && !startGuard(g)) break;
      if (sendOrder(g.socket, {signal, child, false, false}, pidfd, output)) break;
      // The guard has gone (someone ended it): reap it and start another.
      ::close(g.socket);
      g.socket = -1;
      ::waitpid(g.pid, nullptr, WNOHANG);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

}  // namespace download
