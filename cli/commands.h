#pragma once

#include <string>
#include <vector>

namespace cli {

// Each command takes the arguments after its name and returns the exit code: 0 success, 1 failure,
// 2 bad arguments.
int runProxyCommand(const std::vector<std::string>& args);

}  // namespace cli
