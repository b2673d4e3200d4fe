#pragma once

// Looks through the machine's running processes by their command lines, for tests that check what
// a killed program's guard ended. A process may end while its line is read: it is then not running,
// which is what the reader says, rather than an error of the test.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace test_support {

// The command line of process directory `process` under /proc, its arguments each ended by '\0';
// empty for a process that is gone or has none (a kernel thread).
inline std::string commandLineOf(const std::filesystem::path& process) {
  std::string line;
  const int fd = ::open((process / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return line;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return line;
}

// Whether any running process has a command line for which matches(line) holds.
template <typename Matches>
bool anyProcess(Matches&& matches) {
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec))
    if (matches(commandLineOf(process.path()))) return true;
  return false;
}

}  // namespace test_support
