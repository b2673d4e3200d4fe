#include "util/log.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/frontend.h"

namespace util::log {

namespace {

constexpr std::size_t pendingKept = 64;

struct State {
  std::mutex mutex;
  std::string path;
  int fd = -1;
  bool echo = false;
  std::deque<std::string> pending;  // lines written before a log was open
  std::string preamble;             // goes before the first other line
  bool opened = false;              // a log was named; its file is opened at its first line
  // Engine failures of the current window and those left out of it.
  std::chrono::steady_clock::time_point windowStart{};
  int windowLines = 0;
  long long leftOut = 0;
};

State& state() {
  static State* s = new State;  // never destroyed: threads may still log while the program exits
  return *s;
}

thread_local std::string lastStatus;

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* programName() {
  const char* name = program_invocation_short_name;
  return name && *name ? name : "fetchora";
}

std::string formatLine(std::string_view kind, std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long long millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  std::string line = stamp;
  line += programName();
  line += "[" + std::to_string(::getpid()) + "] ";
  line += kind;
  line += ": ";
  line.reserve(line.size() + text.size() + 1);
  for (char c : text) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  line += '\n';
  return line;
}

int openAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Under the mutex: a log past its size moves aside as fetchora.log.1 and a new one starts. When
// another program on the run directory rotated it first, this one only follows to the new file.
void rotateIfFull(State& s, std::size_t adding) {
  struct stat open;
  if (::fstat(s.fd, &open) != 0) return;
  if (static_cast<std::uint64_t>(open.st_size) + adding <= rotateBytes) return;
  struct stat named;
  if (::stat(s.path.c_str(), &named) == 0 && named.st_ino == open.st_ino && named.st_dev == open.st_dev)
    ::rename(s.path.c_str(), (s.path + ".1").c_str());
  const int fresh = openAppend(s.path);
  if (fresh < 0) return;
  ::close(s.fd);
  s.fd = fresh;
}

void append(State& s, const std::string& line, bool echo) {
  if (echo && s.echo) writeAll(STDERR_FILENO, line);
  if (!s.preamble.empty()) {
    std::string first;
    first.swap(s.preamble);
    append(s, first, false);
  }
  if (s.fd < 0 && s.opened) s.fd = openAppend(s.path);
  if (s.fd < 0) {
    if (s.pending.size() < pendingKept) s.pending.push_back(line);
    return;
  }
  rotateIfFull(s, line.size());
  writeAll(s.fd, line);
}

void emit(std::string_view kind, std::string_view text, bool echo) noexcept {
  try {
    const std::string line = formatLine(kind, text);
    State& s = state();
    std::lock_guard lock(s.mutex);
    append(s, line, echo);
  } catch (const std::exception&) {
    // Out of memory for one line: the line is lost, the caller goes on.
  }
}

// An argument as a shell would take it back: quoted when it holds anything but plain characters (a
// mask's "***" stands bare, to be read, not run).
std::string quoted(const std::string& arg) {
  const bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                           "0123456789-_./:=,+%@*") == std::string::npos;
  if (plain) return arg;
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Options whose whole value is a secret.
constexpr std::string_view secretOptions[] = {"-cookies", "--http-passwd", "--ftp-passwd", "--all-proxy-passwd",
                                              "--http-proxy-passwd", "--https-proxy-passwd", "--rpc-secret"};

}  // namespace

std::string pathIn(const std::string& runDir) { return runDir + "/Bin/fetchora.log"; }

bool open(const std::string& runDir) noexcept {
  try {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.path = pathIn(runDir);
    const std::string folder = runDir + "/Bin";
    s.opened = ::access(folder.c_str(), W_OK) == 0;
    if (!s.opened || s.pending.empty()) return s.opened;
    s.fd = openAppend(s.path);
    if (s.fd < 0) return false;
    for (const std::string& line : s.pending) {
      rotateIfFull(s, line.size());
      writeAll(s.fd, line);
    }
    s.pending.clear();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void close() noexcept {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.opened = false;
  s.pending.clear();
  s.preamble.clear();
}

bool isOpen() noexcept {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.opened;
}

void setEcho(bool on) noexcept {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.echo = on;
}

void setPreamble(std::string_view kind, std::string_view text) noexcept {
  try {
    std::string line = formatLine(kind, text);
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.preamble = std::move(line);
  } catch (const std::exception&) {
  }
}

void write(std::string_view kind, std::string_view text) noexcept { emit(kind, text, true); }

void writeQuiet(std::string_view kind, std::string_view text) noexcept { emit(kind, text, false); }

std::string maskSecrets(std::string_view text) {
  std::string out(text);
  constexpr std::string_view headers[] = {"set-cookie:", "cookie:", "proxy-authorization:", "authorization:"};
  // A header line's value, from after its name to the end of its line, wherever the line begins
  // (a text of its own, a line of several, aria2c's --header=).
  std::string lower(out);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t at = 0; at < out.size(); ++at) {
    if (at > 0 && std::string_view(" \t\r\n=\"'").find(out[at - 1]) == std::string_view::npos) continue;
    for (std::string_view name : headers) {
      if (lower.compare(at, name.size(), name) != 0) continue;
      const std::size_t value = at + name.size();
      std::size_t end = out.find_first_of("\r\n", value);
      if (end == std::string::npos) end = out.size();
      if (value < end) {
        out.replace(value, end - value, " ***");
        lower.replace(value, end - value, " ***");
      }
      at = value;
      break;
    }
  }
  // A password in an address: scheme://user:password@host.
  for (std::size_t scheme = out.find("://"); scheme != std::string::npos; scheme = out.find("://", scheme + 3)) {
    const std::size_t authority = scheme + 3;
    const std::size_t authorityEnd = out.find_first_of("/?# '\"\r\n", authority);
    const std::size_t at = out.rfind('@', authorityEnd == std::string::npos ? out.size() : authorityEnd);
    if (at == std::string::npos || at < authority) continue;
    const std::size_t colon = out.find(':', authority);
    if (colon == std::string::npos || colon > at) continue;
    out.replace(colon + 1, at - colon - 1, "***");
  }
  return out;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  bool secretNext = false;
  for (const std::string& arg : argv) {
    std::string shown;
    if (secretNext) {
      shown = "***";
      secretNext = false;
    } else {
      shown = maskSecrets(arg);
      for (std::string_view option : secretOptions) {
        if (arg == option) secretNext = true;
        else if (arg.size() > option.size() && arg.compare(0, option.size(), option) == 0 && arg[option.size()] == '=')
          shown = std::string(option) + "=***";
      }
    }
    if (!line.empty()) line += ' ';
    line += quoted(shown);
  }
  return line;
}

void toolStarted(pid_t pid, const std::vector<std::string>& argv) noexcept {
  try {
    write("tool", std::to_string(pid) + " started: " + commandLine(argv));
  } catch (const std::exception&) {
  }
}

void toolEnded(pid_t pid, int status) noexcept {
  try {
    write("tool", std::to_string(pid) + " ended, exit status " + std::to_string(status));
  } catch (const std::exception&) {
  }
}

void toolNotStarted(const std::vector<std::string>& argv, int error) noexcept {
  try {
    write("tool", "could not start (" + std::string(std::strerror(error)) + "): " + commandLine(argv));
  } catch (const std::exception&) {
  }
}

void engineFailure(std::string_view what, std::string_view message) noexcept {
  try {
    long long leftOut = 0;
    {
      State& s = state();
      std::lock_guard lock(s.mutex);
      const auto now = std::chrono::steady_clock::now();
      if (now - s.windowStart >= std::chrono::seconds(failureWindowSeconds)) {
        s.windowStart = now;
        s.windowLines = 0;
      }
      if (s.windowLines >= failureBurst) {
        ++s.leftOut;
        return;
      }
      ++s.windowLines;
      leftOut = s.leftOut;
      s.leftOut = 0;
    }
    std::string text(what);
    if (!message.empty()) text += ": " + std::string(message);
    if (leftOut > 0) text += " (" + std::to_string(leftOut) + " more engine failures before this one not logged)";
    write("engine", text);
  } catch (const std::exception&) {
  }
}

void caught(std::string_view where) noexcept {
  try {
    std::string what = "an exception";
    try {
      if (const std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "an exception of no standard type";
    }
    write("exception", std::string(where) + ": " + what);
  } catch (const std::exception&) {
  }
}

void taskStarted(std::string_view kind, std::string_view taskId, std::string_view title) noexcept {
  try {
    write("task", std::string(kind) + " " + std::string(taskId) + " started: " + std::string(title));
  } catch (const std::exception&) {
  }
}

void statusText(std::string_view text) noexcept {
  try {
    lastStatus.assign(text);
  } catch (const std::exception&) {
  }
}

void taskEnded(Frontend& frontend, ListKind list, const std::string& taskId, TaskState state) noexcept {
  try {
    std::string title, saved;
    frontend.taskList(list).read(taskId, [&](const Task& task) {
      title = titleOf(task);
      saved = savedPathOf(task);
    });
    std::string text = std::string(listName(list)) + " " + taskId + " ended " + stateText(state) + ": " + title;
    if (!lastStatus.empty()) text += " (" + lastStatus + ")";
    if (!saved.empty()) text += " saved at " + saved;
    lastStatus.clear();
    write("task", text);
  } catch (const std::exception&) {
  }
}

}  // namespace util::log
