#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "capture/browsertrust.h"
#include "cli/commands.h"
#include "cli/consolefrontend.h"
#include "engine/engine.h"

namespace cli {

int runTrustCommand(const std::vector<std::string>& args, bool trust) {
  const char* line = trust ? "trust" : "untrust";
  if (!args.empty()) return usageError(args[0], "unexpected argument", line);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    std::cerr << "fetchora-cli: HOME is not set to a folder: the browsers' stores are not known\n";
    return 1;
  }
  // The run directory's own root, made on its first use as the window makes it.
  if (!enterRunDir()) return 1;
  const std::filesystem::path binDir = std::filesystem::path(currentRunDir()) / "Bin";
  const engine::Preparation prep = engine::prepareEngine(binDir);
  if (!prep.filesWritten || !std::filesystem::is_regular_file(prep.certificatePath)) {
    std::cerr << "fetchora-cli: cannot write " << prep.certificatePath << "\n";
    return 1;
  }
  const std::vector<capture::StoreTrust> stores = capture::setRootTrust(home, prep.certificatePath, trust);
  for (const capture::StoreTrust& store : stores) std::cout << capture::storeLine(store) << "\n";
  std::cout << std::flush;
  if (capture::allAsAsked(stores)) return 0;
  std::cerr << "fetchora-cli: " << capture::trustStatusText(stores, trust) << "\n";
  return 1;
}

}  // namespace cli
