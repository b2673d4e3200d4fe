#pragma once

namespace browser {

// What Qt WebEngine needs before the QApplication exists: contexts shared with the browser's GPU
// thread, and, for a program run as root, the sandbox switched off, without which the browser
// engine refuses to start and ends the program. Call it first thing in main().
void prepareWebEngine();

}  // namespace browser
