#include <iostream>

#include "cli/commands.h"

namespace cli {

int runProxyCommand(const std::vector<std::string>&) {
  std::cerr << "fetchora-cli: proxy is not available in this build\n";
  return 1;
}

}  // namespace cli
