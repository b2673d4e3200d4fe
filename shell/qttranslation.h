#pragma once

class QCoreApplication;

namespace shell {

// Loads Qt's own Chinese texts (the standard buttons of message boxes, the file and folder pickers)
// into app, so that they match the window. False when the translation is not installed.
bool installQtTranslation(QCoreApplication& app);

}  // namespace shell
