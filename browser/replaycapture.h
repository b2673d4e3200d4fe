#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include "browser/replaywindow.h"
#include "capture/links.h"
#include "capture/pageanalysis.h"
#include "engine/engine.h"
#include "util/rules.h"

class QWebEngineLoadingInfo;
class QWebEngineProfile;
class QWidget;

namespace util {
class Frontend;
}
namespace download {
class LiveRecorder;
}

namespace browser {

// btnOpenWeb's side of the program: at most one replay capture window beside the main window, the
// browser profile in Bin/Cookies and Bin/Temp, and the private capture engine through which that
// browser goes while the window is open. Replay pages it sees become rows of lstVideo. Links given
// to it open there one after another, each page captured from its body as the private engine saw
// it, by the same page analysis as the engine's pages: no capture box, desktop proxy or system-wide
// engine is touched. It reaches the program through the core's frontend (run directory, status
// text, task list) alone; the main window is only moved aside.
class ReplayCapture : public QObject {
  Q_OBJECT

public:
  // frontend is the program's; beside is the main window, which makes room while the window is
  // open. test, only from tests, makes the engine trust test roots and resolve test names to
  // 127.0.0.1. recorder records the live rooms of links (the window's, so that its stop button
  // reaches them); without one the capture keeps a recorder of its own.
  ReplayCapture(util::Frontend& frontend, QWidget& beside, std::optional<engine::TestConfig> test = std::nullopt,
                download::LiveRecorder* recorder = nullptr);
  // Closes the window and stops the engine.
  ~ReplayCapture() override;

  // btnOpenWeb clicked: takes the replay-page marker over, then opens the window unless it is open.
  void openWindow();

  // 打开链接: opens the window unless it is open and queues links (plain http(s) addresses), which
  // load one after another; source names the field they came from, which gets back the links not
  // yet captured when the window closes.
  void openLinks(const std::vector<std::string>& links, int source);
  // 抓取本页: the page shown, from its body as the private engine received it, by the same analysis;
  // a page whose body was not kept (one reached by script navigation) is loaded again and captured.
  void capturePage();
  // 抓取本页全部商品: the product links of the page shown, read from its DOM by a script in an
  // application world of the program's own, are opened as links are (the listed ones left out).
  void captureProducts();

  // Links waiting to be opened, the one loading not counted.
  std::size_t linksWaiting() const { return queue_.waiting(); }

  ReplayWindow* window() const { return window_; }
  QWebEngineProfile* profile() const { return profile_; }
  bool engineRunning() const;
  std::uint16_t enginePort() const { return port_; }

signals:
  // The window closed before these links of source were captured.
  void linksReturned(int source, const QStringList& links);
  // The last link queued has been captured or named as not captured.
  void linksDone();

private:
  struct Mailbox;
  // A body of a product or live page as the private engine received it, for the link that loads
  // it and for 抓取本页.
  struct KeptPage {
    unsigned long long arrival;
    std::string address;
    std::string body;
  };
  // What a replay page that arrived became, for the link that loads it.
  struct JudgedReplay {
    unsigned long long arrival;
    std::string address;
    capture::PageAnalysis::Opened opened;
  };
  struct CurrentLink {
    capture::LinkQueue::Link link;
    unsigned long long firstArrival = 0;  // arrivals before this one belong to earlier loads
    bool started = false;                 // the browser began loading the link
    bool loaded = false;                  // the page's main resource has loaded
  };

  // False when the engine could not start on the port the browser uses (the window then stays shut).
  bool startEngine(const util::Rules& rules);
  void setUpProfile(const std::string& userAgent);
  void windowClosing();
  void requestEnded(const std::string& address, const std::string& body);
  void openNextLink();
  void linkLoading(const QWebEngineLoadingInfo& info);
  // Ends the current link once its loaded page has been judged.
  void tryFinishLink();
  void finishLink(const std::string& problem);
  void addressEntered(const QString& address);
  void stopLinks();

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
  // The rules taken over at the last opening or click; the engine's hold until the window closes.
  std::shared_ptr<const util::Rules> rules_;
  std::unique_ptr<download::LiveRecorder> ownRecorder_;
  std::unique_ptr<capture::PageAnalysis> analysis_;
  capture::LinkQueue queue_;
  std::optional<CurrentLink> current_;
  std::vector<std::string> problems_;  // of this run of the queue, for its last status text
  QTimer deadline_;                    // captureSeconds for the current link
  unsigned long long arrivals_ = 0;
  std::deque<KeptPage> kept_;          // the last 16 product and live pages
  std::deque<JudgedReplay> replays_;   // the last 16 replay pages
};

}  // namespace browser
