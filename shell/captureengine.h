#pragma once

#include <string>

// The window's two calls into the capture engine: the preparation before the window exists, and
// the stop on close when the engine running flag is set.
namespace shell {

class Dialogs;

namespace captureengine {

// Makes or loads the engine's root certificate and key in Bin/ and puts back a system proxy that a
// run which died left set. Files that cannot be written are reported and start-up goes on.
void prepare(const std::string& runDir, Dialogs& dialogs);

// The engine object belongs to the capture switches; until they are wired into the window there is
// none running and nothing to stop.
void stop();

}  // namespace captureengine
}  // namespace shell
