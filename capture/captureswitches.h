#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "capture/pageanalysis.h"
#include "util/rules.h"

namespace util {
class Frontend;
}
namespace download {
class LiveRecorder;
}

namespace capture {

// The engine of runDir, with its root certificate and key in runDir/Bin; test only from tests.
std::unique_ptr<engine::Engine> makeEngine(const std::string& runDir, const std::optional<engine::TestConfig>& test);

// The rules in force at the moment of a request, read on the engine's network threads.
using RulesNow = std::function<std::shared_ptr<const util::Rules>()>;

// Starts engine on port (0: any free one) for a capture by the rules: decryption on, through the
// upstream proxy of the rules in force now, opening only the rules' hosts, and holding the bodies
// that wantBody asks for. With systemProxy it becomes the desktop's proxy while it runs.
bool startFromRules(engine::Engine& engine, std::uint16_t port, bool systemProxy, const RulesNow& rulesNow,
                    std::function<bool(std::string_view)> wantBody, engine::Handler handler);

// The two capture boxes, chkGoodsFiddler and chkLiveFiddler, over one shared capture engine. A tick
// reads Bin/rules.ini afresh and starts the engine unless it runs; the page analysis switches
// capturing off again once a page has become a task.
class CaptureSwitches {
public:
  struct Options {
    std::uint16_t port = 7768;  // 0: any free port (tests), see port()
    bool systemProxy = true;    // become the desktop's proxy while capturing
    std::optional<engine::TestConfig> test;
  };

  CaptureSwitches(util::Frontend& frontend, download::LiveRecorder& recorder);
  CaptureSwitches(util::Frontend& frontend, download::LiveRecorder& recorder, Options options);
  // Stops the engine and waits for a handler call still running and for the product batch that runs.
  ~CaptureSwitches();
  CaptureSwitches(const CaptureSwitches&) = delete;
  CaptureSwitches& operator=(const CaptureSwitches&) = delete;

  // Applies to the next start of the engine; call before the first tick.
  void setOptions(Options options);

  // The boxes' toggled handlers (the window's thread, or the command line's main thread). Unticking
  // either box stops the engine, unless the live box goes while the product box stays ticked, and
  // the status then says that capturing is off.
  void goodsBoxToggled(bool ticked);
  void liveBoxToggled(bool ticked);

  // Stops the engine (if it runs) and clears the engine running flag; any thread.
  void stopEngine();

  std::atomic<bool>& runningFlag() { return running_; }
  // Where product batches and their retries run.
  download::ProductBatches& productBatches() { return analysis_.productBatches(); }
  bool engineRunning() const { return running_.load(); }
  // The kind of page looked for; none before the first tick.
  std::optional<PageKind> captureMode() const;
  // The port the engine listens on while it runs.
  std::uint16_t port() const;

private:
  struct Capture {
    std::optional<PageKind> wanted;
    std::shared_ptr<const util::Rules> rules;
  };

  void boxTicked(PageKind wanted);
  // The user's untick that ends capturing.
  void switchOff();
  bool startEngine(std::string& note);
  Capture current() const;

  util::Frontend& frontend_;
  Options options_;
  PageAnalysis analysis_;
  std::atomic<bool> running_{false};
  // The port the user was asked to set as proxy by hand, while that request stands; else 0.
  std::atomic<std::uint16_t> manualProxyPort_{0};
  mutable std::mutex mutex_;  // guards capture_
  Capture capture_;
  mutable std::mutex engineMutex_;  // guards options_ and engine_
  // A tick's test-and-start and a task's stop-and-clear happen one after the other, so that a tick
  // in the middle of a stop never takes the stopping engine for a running one.
  std::mutex switchMutex_;
  std::unique_ptr<engine::Engine> engine_;  // made at the first start: it writes the root certificate
};

}  // namespace capture
