#include "shell/captureengine.h"

#include "util/fileutil.h"

namespace shell::captureengine {

bool prepare(const std::string& runDir) {
  util::ensureDirectory(runDir + "/Bin");
  return true;
}

void stop() {}

}  // namespace shell::captureengine
