#pragma once

namespace browser {

// What Qt WebEngine needs before the QApplication exists: contexts shared with the browser's GPU
// thread. Call it first thing in main().
void prepareWebEngine();

}  // namespace browser
