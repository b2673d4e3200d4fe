#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "engine/engine.h"
#include "support.h"

class QSignalSpy;
class QWebEngineView;

namespace browser {
class ReplayCapture;
}

namespace browser_test {

constexpr int loadLimitMs = 20'000;

// argv for the QApplication of a browser program: the browser engine asks no resolver about any
// name (the test names go to the capture engine, which maps them to 127.0.0.1; every other name
// fails at once) and stays off the network on its own. Also sets the platform and log rules; call
// browser::prepareWebEngine as well.
std::vector<char*> browserArguments(int argc, char** argv, std::vector<std::string>& storage);

// The browser engine writes a profile's first settings below the user's data folder before it
// takes the profile's own folder; a test keeps them in its scratch directory instead.
void keepOutOfHome(const std::filesystem::path& scratch);

// The HTTPS replay site of replaysite.py with a test CA, on 127.0.0.1.
struct ReplaySite {
  explicit ReplaySite(const std::filesystem::path& dir);
  engine_test::TestPki pki;
  engine_test::Child server;
  int port = 0;

  QString address(const QString& path) const;
  engine::TestConfig engineConfig() const;
};

engine::TestConfig engineConfig(const std::string& caPem);

// A run directory with the tools the start-up checks for and the rules of the replay site on port.
void makeRunDir(const std::filesystem::path& dir, int port);

// Loads address and waits (bounded) for that load to end; its success.
bool load(QWebEngineView* web, const QString& address);
// Waits (bounded) for the next load recorded by a spy on loadFinished; its success.
bool waitForLoad(QSignalSpy& finished);
// Opens the window as btnOpenWeb does and waits for its home page, so that no later load cuts it off.
bool openAndSettle(browser::ReplayCapture& capture);

}  // namespace browser_test
