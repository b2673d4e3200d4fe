/*
 * Sets up what the browser tests share: the process environment and browser switches, a local
 * HTTPS site run as a Python child, a run directory that points at such a site, and bounded waits
 * for page loads. The site's port goes into addresses and rules, and its CA text into the engine's
 * extra roots. The environment and switches have to be in place before the QApplication is made.
 */
#include "browsersupport.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <QSignalSpy>
#include <QUrl>
#include <QWebEngineView>

#include "browser/replaycapture.h"
#include "browser/replaywindow.h"

namespace browser_test {

namespace fs = std::filesystem;

std::vector<char*> browserArguments(int argc, char** argv, std::vector<std::string>& storage) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_LOGGING_RULES", "qt.multimedia*=false");
  storage = {"--webEngineArgs", "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
             "--disable-background-networking", "--disable-component-update", "--no-pings"};
  std::vector<char*> out(argv, argv + argc);
  // The pointers lead into storage, which must outlive the QApplication and stay unchanged after
  // this. The closing null is no argument, so callers pass size() - 1 as the count.
  for (auto& text : storage) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

void keepOutOfHome(const fs::path& scratch) {
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString((scratch / "data").string()));
}

ReplaySite::ReplaySite(const fs::path& dir)
    : pki(dir),
      server({engine_test::python(), FETCHORA_SOURCE_DIR "/tests/browser/replaysite.py", "--cert",
              pki.originCert.string(), "--key", pki.originKey.string()}) {
  // The child prints its port as its first line; text that is no number reads as 0 and counts as a
  // failed start.
  port = std::atoi(server.readLine().c_str());
  if (port <= 0) throw std::runtime_error("replay site did not start");
}

QString ReplaySite::address(const QString& path) const {
  return QStringLiteral("https://shop.test:%1%2").arg(port).arg(path);
}

engine::TestConfig ReplaySite::engineConfig() const { return browser_test::engineConfig(pki.caText); }

engine::TestConfig engineConfig(const std::string& caPem) {
  engine::TestConfig config;
  config.extraRootsPem = {caPem};
  config.loopbackNames = engine_test::testNames;
  return config;
}

void makeRunDir(const fs::path& dir, int port) {
  fs::create_directories(dir / "Bin");
  // Empty files: enough for a check that the tools exist, not for running them.
  for (const char* tool : {"aria2c", "ffmpeg", "Haltrec"}) std::ofstream(dir / "Bin" / tool);
  std::ofstream(dir / "Bin" / "rules.ini")
      << "[capture]\ndecryptHosts=shop.test\nupstreamProxy=\n"
         "[product]\npageMarker=goods.html\ndataStart=window.rawData=\ndataEnd=,\"hubOffset\":\n"
         "[live]\npageMarker=live_room\ndataStart=window.rawData=\ndataEnd=,\"hubOffset\":\n"
         "[replay]\nhomePage=https://shop.test:"
      << port << "/home?t=\nuserAgent=FetchoraReplayTest/1.0 (X11; Linux)\npageMarker=replay\n";
}

bool load(QWebEngineView* web, const QString& address) {
  QSignalSpy finished(web, &QWebEngineView::loadFinished);
  web->load(QUrl(address));
  return waitForLoad(finished);
}

bool waitForLoad(QSignalSpy& finished) {
  // Taking the signal out lets a further call with the same spy wait for the next load.
  return (!finished.isEmpty() || finished.wait(loadLimitMs)) && finished.takeFirst().at(0).toBool();
}

bool openAndSettle(browser::ReplayCapture& capture) {
  capture.openWindow();
  if (!capture.window()) return false;
  QSignalSpy finished(capture.window()->web(), &QWebEngineView::loadFinished);
  return waitForLoad(finished);
}

}  // namespace browser_test
