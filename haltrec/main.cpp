// Haltrec: ends a running recording the way Ctrl+C in its terminal would. Started as
//   Haltrec --pid="N"
// it sends SIGINT to process group N, which the recorder's ffmpeg leads, so that ffmpeg closes its
// output file properly. It prints nothing and always exits 0.

#include <charconv>
#include <string>

#include <signal.h>

#include "util/text.h"

namespace {

long groupFromArguments(const std::string& arguments) {
  const std::string number = util::textBetween(arguments, "--pid=#引号", "#引号");
  long value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  (void)end;
  return ec == std::errc() ? value : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) arguments += ' ';
    arguments += argv[i];
  }
  if (const long group = groupFromArguments(arguments); group > 1) ::kill(static_cast<pid_t>(-group), SIGINT);
  return 0;
}
