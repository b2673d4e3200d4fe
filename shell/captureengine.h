#pragma once

#include <string>

// The window's two calls into the capture engine. Until the engine is wired in, preparing it only
// makes the folder that will hold its root certificate and key, and stopping it has nothing to stop.
namespace shell::captureengine {

// Start-up step before the window exists; false would end the program.
bool prepare(const std::string& runDir);

// Called on close when the engine running flag is set.
void stop();

}  // namespace shell::captureengine
