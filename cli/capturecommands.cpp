#include <iostream>

#include "cli/commands.h"

namespace cli {

int runAnalyzeCommand(const std::vector<std::string>&) {
  std::cerr << "fetchora-cli: this command is not built yet\n";
  return 2;
}

int runCaptureCommand(const std::vector<std::string>&) {
  std::cerr << "fetchora-cli: this command is not built yet\n";
  return 2;
}

}  // namespace cli
