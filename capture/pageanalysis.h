#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "download/productbatches.h"
#include "download/productlist.h"
#include "engine/engine.h"
#include "util/rules.h"
#include "util/tasklist.h"

namespace util {
class Frontend;
}
namespace download {
class LiveRecorder;
}

namespace capture {

// Which kind of page a capture looks for, and which kind a page is.
enum class PageKind { Product, Live };

// What a captured page becomes: its task and, for a product, the batch of its files.
struct PageTask {
  util::Task task;  // a product or a live task
  download::ProductBatch batch;  // a live page's has no files

  const std::string& taskId() const;
};

// Whether url is an address of such a page: the same marker test as the replay find's.
bool hasPageMarker(std::string_view url, const util::PageRules& rules);

// The page's embedded state as a JSON text: the body between the data markers (greedy, so up to
// the last end marker) with "}}" appended. problem, when given, receives the status text naming the
// key when the markers cannot cut this page (refused before compiling, or the search gave up).
std::string embeddedState(std::string_view body, const util::PageRules& rules, std::string* problem = nullptr);

// The task the page at url with this body would become, or nothing when it makes none. Pure: no
// list, file or engine is touched, so a saved page can be judged without side effects. Addresses
// that are not plain http(s) URLs are left out; a live page whose stream address is one makes no
// task. problem as for embeddedState.
std::optional<PageTask> pageTask(PageKind kind, const std::string& url, std::string_view body,
                                 const util::PageRules& rules, const std::string& taskId,
                                 std::string* problem = nullptr);

// The engine's response handler: turns the first page of the wanted kind into a task, switches
// capturing off, and then runs the task (a product batch on the batches' worker, in the order
// captured; a live recording on the recorder's own thread). The calling thread never waits for a
// task to run, and writes no file: a page with nothing to fetch leaves no trace on disk.
class PageAnalysis {
public:
  // stopEngine stops the capture engine and clears the engine running flag.
  PageAnalysis(util::Frontend& frontend, download::LiveRecorder& recorder, std::function<void()> stopEngine);

  // One exchange, judged by the kind of page looked for and the rules in force when it arrived.
  void handle(const engine::Exchange& exchange, PageKind wanted, const util::Rules& rules);

  // The worker that runs the product batches, one after another; a retry of a batch's failed files
  // takes its turn there too.
  download::ProductBatches& productBatches() { return batches_; }

  // What a page that Fetchora's own browser opened became.
  enum class Opened { NoMarker, NoData, Duplicate, Task };
  // A page of Fetchora's own browser (opened from a link, or 抓取本页), its body as the browser's
  // private engine received it: judged by the marker its address holds (product first, then live)
  // with the same analysis, rows, duplicate rules and notice as the engine's pages, but no capture
  // box is unticked and no engine stopped, since this capture needs neither.
  Opened handleOpened(const std::string& url, std::string_view body, const util::Rules& rules);

private:
  // Shows problem in the status bar with the page's address, the first time it comes up under the
  // rules in force; the pages after it pass by quietly.
  void nameOnce(const util::Rules& rules, const std::string& problem, const std::string& url);
  Opened createLiveTask(PageTask task, bool switchOff);
  Opened createProductTask(PageTask task, bool switchOff);

  util::Frontend& frontend_;
  download::LiveRecorder& recorder_;
  std::function<void()> stopEngine_;
  // Held from the duplicate check to the new row, so that one page seen twice at once makes one task.
  std::mutex creating_;
  std::mutex naming_;
  const util::Rules* namedFor_ = nullptr;  // the rules of the last capture set up, by identity
  std::set<std::string> named_;
  // Last: it waits for the batch that runs, which reports to the frontend.
  download::ProductBatches batches_;
};

}  // namespace capture
