#include "download/aria2clist.h"

#include "download/tooltimeout.h"

namespace download {

std::string aria2cList(const std::vector<Aria2cEntry>& entries) {
  std::string text;
  for (const Aria2cEntry& entry : entries)
    text += entry.address + "\r\n dir=" + entry.dir + "\r\n out=" + entry.out + "\r\n";
  return text;
}

std::vector<std::string> aria2cCommand(int concurrent, const std::string& inputFile,
                                       const std::vector<std::string>& options) {
  const std::string timeout = std::to_string(toolReadTimeoutSeconds);
  std::vector<std::string> argv = {"Bin/aria2c", "-c", "--max-concurrent-downloads=" + std::to_string(concurrent)};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--timeout=" + timeout, "--connect-timeout=" + timeout, "--max-tries=3",
                           "--input-file=" + inputFile});
  return argv;
}

}  // namespace download
