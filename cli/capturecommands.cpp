#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>

#include <pthread.h>
#include <time.h>

#include "capture/captureswitches.h"
#include "capture/pageanalysis.h"
#include "cli/commands.h"
#include "cli/consolefrontend.h"
#include "core/session.h"
#include "download/liverecorder.h"
#include "download/productlist.h"
#include "util/memorytasklist.h"
#include "util/rules.h"
#include "util/timeutil.h"

namespace cli {

namespace {

std::optional<long> portNumber(const std::string& text) {
  char* end = nullptr;
  const long port = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || port < 0 || port > 65535) return std::nullopt;
  return port;
}

constexpr const char* analyzeUsage = "analyze --kind product|live FILE [--url URL]";

struct AnalyzeArgs {
  std::optional<capture::PageKind> kind;
  std::optional<std::string> url;
  std::string file;
};

// The analyze command's arguments into read; the exit code of a usage error when they are not usable.
std::optional<int> readAnalyzeArgs(const std::vector<std::string>& args, AnalyzeArgs& read) {
  const char* line = analyzeUsage;
  std::optional<capture::PageKind>& kind = read.kind;
  std::optional<std::string>& url = read.url;
  std::string& file = read.file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if ((args[i] == "--kind" || args[i] == "--url") && !hasValue) {
      return usageError(args[i] + (args[i] == "--kind" ? " product|live" : " URL"), "the value is missing", line);
    } else if (args[i] == "--kind") {
      const std::string& value = args[++i];
      if (value == "product")
        kind = capture::PageKind::Product;
      else if (value == "live")
        kind = capture::PageKind::Live;
      else
        return usageError("--kind " + value, "not product or live", line);
    } else if (args[i] == "--url") {
      url = args[++i];
    } else if (args[i].rfind("--", 0) == 0) {
      return usageError(args[i], "unknown option", line);
    } else if (file.empty()) {
      file = args[i];
    } else {
      return usageError(args[i], "unexpected argument", line);
    }
  }
  if (!kind) return usageError("--kind product|live", "missing", line);
  if (file.empty()) return usageError("FILE", "missing", line);
  return std::nullopt;
}

}  // namespace

int runAnalyzeCommand(const std::vector<std::string>& args) {
  AnalyzeArgs given;
  if (const std::optional<int> refused = readAnalyzeArgs(args, given)) return *refused;
  const std::optional<capture::PageKind>& kind = given.kind;
  const std::optional<std::string>& url = given.url;
  const std::string& file = given.file;

  const std::optional<std::string> read = readInputFile(file);
  if (!read) return 1;
  const std::string& body = *read;
  if (!enterRunDir()) return 1;
  const util::RulesLoad load = util::loadRules(currentRunDir());
  if (!load.rules) return failed(load.problem + runDirNote());
  const util::PageRules& rules = *kind == capture::PageKind::Live ? load.rules->live : load.rules->product;
  // Without --url the page counts as one whose address carries the marker.
  const char* section = *kind == capture::PageKind::Live ? "[live]" : "[product]";
  if (url && !capture::hasPageMarker(*url, rules)) {
    std::cerr << "fetchora-cli: " << *url << ": the address does not hold pageMarker of " << section << "\n";
    return 1;
  }
  const std::string taskId = util::newTaskId();
  std::string problem;
  const auto task = capture::pageTask(*kind, url.value_or(""), body, rules, taskId, &problem);
  if (!problem.empty()) {
    std::cerr << "fetchora-cli: " << problem << "\n";
    return 1;
  }
  if (!task || (*kind == capture::PageKind::Product && task->batch.files.empty())) {
    std::cerr << "fetchora-cli: " << callerPath(file) << ": no " << (*kind == capture::PageKind::Live ? "live" : "product")
              << " page state between dataStart and dataEnd of " << section
              << (task ? " with media to download" : "") << "\n";
    return 1;
  }

  // The row as the list would number it, first in an empty list.
  util::MemoryTaskList list;
  const int row = list.add(task->task);
  for (int column = 0; column < util::TaskList::columnCount; ++column)
    std::cout << "cell " << column << " " << oneLine(list.cell(row, column)) << "\n";
  if (*kind == capture::PageKind::Product) std::cout << download::productListText(task->batch);
  std::cout << std::flush;
  return 0;
}

namespace {

constexpr const char* captureUsage = "capture product|live [--port N]";

// The capture command's arguments into read; the exit code of a usage error when they are not usable.
struct CaptureArgs {
  bool product = true;
  long port = 7768;
};
std::optional<int> readCaptureArgs(const std::vector<std::string>& args, CaptureArgs& read) {
  if (args.empty()) return usageError("product|live", "missing", captureUsage);
  if (args[0] != "product" && args[0] != "live") return usageError(args[0], "not product or live", captureUsage);
  read.product = args[0] == "product";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--port")
      return usageError(args[i], args[i].rfind("--", 0) == 0 ? "unknown option" : "unexpected argument", captureUsage);
    if (i + 1 == args.size()) return usageError("--port N", "the value is missing", captureUsage);
    const std::optional<long> number = portNumber(args[++i]);
    if (!number) return usageError("--port " + args[i], "not a port number (0 to 65535)", captureUsage);
    read.port = *number;
  }
  return std::nullopt;
}

// Ctrl+C is taken on this thread by sigwaitinfo, and so is SIGUSR1, by which an ended task wakes
// it; every thread started from here on inherits the blocked set, and children start with an
// empty mask of their own. Returns the set to wait for.
sigset_t blockWaitSignals() {
  sigset_t waitSignals;
  sigemptyset(&waitSignals);
  sigaddset(&waitSignals, SIGINT);
  sigaddset(&waitSignals, SIGTERM);
  sigaddset(&waitSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &waitSignals, nullptr);
  return waitSignals;
}

// How the captured task ended, once it has; told by the frontend on the thread that ended it,
// which then wakes the waiting thread.
class TaskEnd {
public:
  TaskEnd(ConsoleFrontend& frontend, util::ListKind list) : waiting_(pthread_self()) {
    frontend.onTaskEnded = [this, list](const util::PlainFrontend::EndedTask& ended) {
      if (ended.list != list) return;
      {
        std::lock_guard lock(mutex_);
        if (!state_) state_ = ended.state;
      }
      pthread_kill(waiting_, SIGUSR1);
    };
  }
  std::optional<util::TaskState> state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

private:
  const pthread_t waiting_;
  mutable std::mutex mutex_;
  std::optional<util::TaskState> state_;
};

// The stop button's path for the live task: the stop tool, the end of the thread, the move to the
// save folder. It needs the recorder's pid, written as soon as ffmpeg has started; it is waited for
// briefly.
void stopTheRecording(core::Session& session, util::TaskList& list) {
  const util::TaskRow task = util::TaskRow::at(list, 0);
  for (int tries = 0; tries < 100 && task.processId() == 0 && task.state() == util::TaskState::Downloading;
       ++tries) {
    const timespec moment{0, 50'000'000};
    nanosleep(&moment, nullptr);
  }
  session.recorder().stopRecording(task.taskId());
}

// Waits for the captured task's end, taking Ctrl+C and SIGTERM on the way; the exit code.
int waitForTheTask(ConsoleFrontend& frontend, core::Session& session, const TaskEnd& end,
                   const sigset_t& waitSignals, bool product) {
  util::TaskList& list = frontend.taskList(product ? util::ListKind::Goods : util::ListKind::Live);
  bool interrupted = false;
  bool stopAsked = false;
  for (;;) {
    // 0 only for a task whose result was judged saved.
    if (const std::optional<util::TaskState> ended = end.state()) {
      if (*ended == util::TaskState::Done && !interrupted) return 0;
      return failed(frontend.statusText());
    }
    const int signal = sigwaitinfo(&waitSignals, nullptr);
    if (signal != SIGINT && signal != SIGTERM) continue;
    // Judged after the signal: the task may have come while we waited.
    if (list.rowCount() == 0) {
      session.switches().stopEngine();
      return failed("stopped before a page was captured");
    }
    if (!product) {
      if (!stopAsked) stopTheRecording(session, list);
      stopAsked = true;
    } else {
      // aria2c is interrupted where it stands (a Ctrl+C from the terminal has reached it already, a
      // SIGTERM has not); the batch then judges what arrived, as at its end.
      frontend.askStop();
      interrupted = true;
    }
  }
}

}  // namespace

int runCaptureCommand(const std::vector<std::string>& args) {
  CaptureArgs read;
  if (const std::optional<int> refused = readCaptureArgs(args, read)) return *refused;
  const bool product = read.product;
  // A live page whose recording cannot start becomes a failed task, which the command reports.
  if (!enterRunDir() || (product && !runDirReady({util::Tool::Aria2c}))) return 1;
  const sigset_t waitSignals = blockWaitSignals();

  ConsoleFrontend frontend;
  const TaskEnd end(frontend, product ? util::ListKind::Goods : util::ListKind::Live);
  capture::CaptureSwitches::Options options;
  options.port = static_cast<std::uint16_t>(read.port);
  // A command line points its client at the port itself; the desktop's settings stay as they are.
  options.systemProxy = false;
  core::Session session(frontend, options);
  frontend.show(session);
  session.recover();

  capture::CaptureSwitches& switches = session.switches();
  frontend.setCaptureBox(product ? util::CaptureBox::Goods : util::CaptureBox::Live, true);
  if (product)
    switches.goodsBoxToggled(true);
  else
    switches.liveBoxToggled(true);
  // The status bar's text says why: the rules, the port, the certificate.
  if (!switches.engineRunning()) return failed(frontend.statusText());
  frontend.printLine("listening 127.0.0.1:" + std::to_string(switches.port()));
  return waitForTheTask(frontend, session, end, waitSignals, product);
}

}  // namespace cli
