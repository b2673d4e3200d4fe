#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "browser/replaywindow.h"
#include "engine/engine.h"
#include "util/rules.h"

class QWebEngineProfile;
class QWidget;

namespace util {
class Frontend;
}

namespace browser {

// btnOpenWeb's side of the program: at most one replay capture window beside the main window, the
// browser profile in Bin/Cookies and Bin/Temp, and the private capture engine through which that
// browser goes while the window is open. Replay pages it sees become rows of lstVideo. It reaches
// the program through the core's frontend (run directory, status text, task list) alone; the main
// window is only moved aside.
class ReplayCapture : public QObject {
  Q_OBJECT

public:
  // frontend is the program's; beside is the main window, which makes room while the window is
  // open. test, only from tests, makes the engine trust test roots and resolve test names to
  // 127.0.0.1.
  ReplayCapture(util::Frontend& frontend, QWidget& beside, std::optional<engine::TestConfig> test = std::nullopt);
  // Closes the window and stops the engine.
  ~ReplayCapture() override;

  // btnOpenWeb clicked: takes the replay-page marker over, then opens the window unless it is open.
  void openWindow();

  ReplayWindow* window() const { return window_; }
  QWebEngineProfile* profile() const { return profile_; }
  bool engineRunning() const;
  std::uint16_t enginePort() const { return port_; }

private:
  struct Mailbox;

  // False when the engine could not start on the port the browser uses (the window then stays shut).
  bool startEngine(const util::Rules& rules);
  void setUpProfile(const std::string& userAgent);
  void windowClosing();
  void requestEnded(const std::string& address, const std::string& body);

  util::Frontend& frontend_;
  QWidget& main_;
  std::unique_ptr<engine::Engine> engine_;
  std::shared_ptr<Mailbox> mailbox_;
  std::uint16_t port_ = 0;
  // How far the main window moved aside when the window opened (less than half the window's width
  // at the screen's left edge); it moves back by as much.
  int shift_ = 0;
  QWebEngineProfile* profile_ = nullptr;
  QPointer<ReplayWindow> window_;
  std::vector<QPointer<ReplayWindow>> leaving_;
};

}  // namespace browser
