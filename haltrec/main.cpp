// Haltrec: ends a running recording the way Ctrl+C in its terminal would. Started as
//   Haltrec --pid="N"
// it sends SIGINT to process group N, which the recorder's ffmpeg leads, so that ffmpeg closes its
// output file properly. It prints nothing and always exits 0.

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <signal.h>

#include "util/text.h"

namespace {

// The kernel's ceiling for pid_max, used when /proc cannot tell.
constexpr long kernelPidCeiling = 4194304;

// One more than the largest process id this system hands out.
long pidLimit() {
  std::ifstream file("/proc/sys/kernel/pid_max");
  long value = 0;
  if (file >> value && value > 2 && value <= kernelPidCeiling) return value;
  return kernelPidCeiling;
}

// The group named by the text when it is a plain decimal number from 2 up to the system's pid range:
// no sign, no spaces, no other characters, and no value that would wrap when it becomes a pid_t
// (a wrapped value could name -1, that is every process, or init).
std::optional<pid_t> groupFromText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const long limit = pidLimit();
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value >= limit) return std::nullopt;
  }
  if (value < 2) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) arguments += ' ';
    arguments += argv[i];
  }
  if (const auto group = groupFromText(util::textBetween(arguments, "--pid=#引号", "#引号")))
    ::kill(-*group, SIGINT);
  return 0;
}
