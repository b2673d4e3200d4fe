#pragma once

#include <string>

// The window's call into the capture engine before the window exists; the capture switches own
// the running engine.
namespace shell {

class Dialogs;

namespace captureengine {

// Makes or loads the engine's root certificate and key in Bin/ and puts back a system proxy that a
// run which died left set. Files that cannot be written are reported and start-up goes on.
void prepare(const std::string& runDir, Dialogs& dialogs);

}  // namespace captureengine
}  // namespace shell
