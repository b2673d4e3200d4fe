/*
 * Turns the body of a captured page into a download task and starts it. embeddedState cuts the
 * JSON out, pageTask reads it into a task and, for a product, a batch of named files, and
 * PageAnalysis adds the row and passes the work on. handle serves the engine's pages and switches
 * capturing off after a success; handleOpened serves the browser's pages and leaves it on. Both
 * may run at once: creating_ covers the duplicate check together with the new row, naming_ the
 * record of problems already shown. The row is added before the recorder or the batch worker hears
 * of the task.
 */
#include "capture/pageanalysis.h"

#include <map>
#include <set>
#include <utility>

#include "capture/replayfind.h"
#include "download/liverecorder.h"
#include "util/frontend.h"
#include "util/jsonreader.h"
#include "util/regex.h"
#include "util/safename.h"
#include "util/text.h"
#include "util/timeutil.h"

namespace capture {

namespace {

// The names given so far in each subfolder of one batch.
class BatchNames {
public:
  // The first of stem, fallback, fallback-2, fallback-3 ... whose file name is still free in
  // subfolder. Names are made safe before they are compared, since cutting a long extension could
  // make two of them equal.
  std::string take(const std::string& subfolder, const std::string& stem, const std::string& fallback,
                   const std::string& extension) {
    // Each subfolder has its own set, so MainImages and Videos can both hold a file named 1.
    std::set<std::string>& used = used_[subfolder];
    for (int attempt = 0;; ++attempt) {
      // With stem 6 and fallback 2-2, the tries run 6, 2-2, 2-2-2, 2-2-3. Where stem and fallback
      // are equal, the second try repeats the first and the third adds -2.
      const std::string candidate = attempt == 0 ? stem
                                    : attempt == 1 ? fallback
                                                   : fallback + "-" + std::to_string(attempt);
      // The extension takes part in the comparison: 6.jpg and 6.png do not clash.
      std::string name = util::safeFileName(candidate + "." + extension);
      if (used.insert(name).second) return name;
    }
  }

private:
  std::map<std::string, std::set<std::string>> used_;
};

// The extension of a file named after its address: everything after the address's last ".".
std::string extensionOf(const std::string& address) { return util::textAfter(address, ".", 0); }

// Collects the files of one product in the order added. That order matters: the first file to ask
// for a name gets it, and later ones fall back.
class BatchBuilder {
public:
  // An entry for address when it is a plain web address; others never reach aria2c.
  void add(const std::string& address, const std::string& subfolder, const std::string& stem,
           const std::string& fallback) {
    // Leaves before a name is taken, so a skipped address blocks no name. Callers number by
    // position, so skipping image 2 leaves 1 and 3.
    if (!util::isSafeWebAddress(address)) return;
    files_.push_back({address, subfolder, names_.take(subfolder, stem, fallback, extensionOf(address))});
  }
  std::vector<download::BatchFile> take() { return std::move(files_); }

private:
  BatchNames names_;
  std::vector<download::BatchFile> files_;
};

// Gallery videos must be added before the description videos, which share the Videos folder, so
// that the gallery keeps its plain numbers.
std::vector<download::BatchFile> productFiles(const util::JsonReader& state) {
  const std::string goods = "store.initDataObj.goods.";
  BatchBuilder batch;
  const std::size_t images = state.countAt(goods + "viewImageData");
  for (std::size_t i = 0; i < images; ++i) {
    const std::string n = std::to_string(i + 1);
    batch.add(state.textAt(goods + "viewImageData[" + std::to_string(i) + "]"), "MainImages", n, n);
  }
  const std::size_t videos = state.countAt(goods + "videoGallery");
  for (std::size_t i = 0; i < videos; ++i) {
    const std::string n = std::to_string(i + 1);
    batch.add(state.textAt(goods + "videoGallery[" + std::to_string(i) + "].url"), "Videos", n, n);
  }
  // Named n twice over (11, 22); "n-n" where that is a gallery video's name already (video 11).
  const std::size_t descVideos = state.countAt(goods + "descVideoGallery");
  for (std::size_t i = 0; i < descVideos; ++i) {
    const std::string n = std::to_string(i + 1);
    batch.add(state.textAt(goods + "descVideoGallery[" + std::to_string(i) + "]"), "Videos", n + n,
              n + "-" + n);
  }
  // Named b×c+c as they always were, but that repeats (block 1 image 3 and block 2 image 2 are both
  // 6), so an image whose name an earlier one took is named "b-c".
  const std::string decoration = "store.initDataObj.oakData.goods.decoration";
  const std::size_t blocks = state.countAt(decoration);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::string block = decoration + "[" + std::to_string(b) + "].contents";
    const std::size_t contents = state.countAt(block);
    for (std::size_t c = 0; c < contents; ++c) {
      const std::size_t blockNumber = b + 1, imageNumber = c + 1;
      batch.add(state.textAt(block + "[" + std::to_string(c) + "].imgUrl"), "Description",
                std::to_string(blockNumber * imageNumber + imageNumber),
                std::to_string(blockNumber) + "-" + std::to_string(imageNumber));
    }
  }
  return batch.take();
}

}  // namespace

const std::string& PageTask::taskId() const { return util::taskIdOf(task); }

bool hasPageMarker(std::string_view url, const util::PageRules& rules) {
  return addressHasMarker(url, rules.pageMarker);
}

std::string embeddedState(std::string_view body, const util::PageRules& rules, std::string* problem) {
  if (!rules.problem.empty()) {
    if (problem) *problem = rules.problem;
    // The same text as an empty cut gives, so callers need no separate path for unusable rules.
    return "}}";
  }
  // The markers are joined in unescaped and so act as regular expression text. The cut must end
  // two objects deep: {"store":{"liveInfo":{} becomes whole once "}}" is added.
  util::RegexCaptureResult cut = util::regexCaptureResult(rules.dataStart + "(.*)" + rules.dataEnd, body, false);
  // A completed search leaves problem as it was, so an empty problem does not prove that the page
  // held any state.
  if (problem && cut.outcome != util::RegexOutcome::Searched) *problem = util::markerProblem(rules, cut.problem);
  return std::move(cut.group) + "}}";
}

// A problem does not end the analysis early; the values are then looked up as usual, and the
// missing ones yield no task. A product with a name but no usable files still returns a task, so
// callers must check batch.files themselves.
std::optional<PageTask> pageTask(PageKind kind, const std::string& url, std::string_view body,
                                 const util::PageRules& rules, const std::string& taskId, std::string* problem) {
  util::JsonReader state;
  state.parse(embeddedState(body, rules, problem));
  PageTask task;
  if (kind == PageKind::Live) {
    if (state.countAt("store.playUrlList") == 0) return std::nullopt;
    // Only the first stream counts: if its address is refused, later entries are not tried.
    const std::string stream = state.textAt("store.playUrlList[0].playUrl");
    if (!util::isSafeWebAddress(stream)) return std::nullopt;
    task.task = util::liveTask(url, stream, state.textAt("store.liveInfo.name"), taskId);
    return task;
  }
  const std::string name = state.textAt("store.initDataObj.goods.goodsName");
  if (name.empty()) return std::nullopt;
  // Batch and task get the same id, which ties the files to their row after the two are moved
  // apart.
  task.batch = download::productBatch(taskId, productFiles(state));
  task.task = util::productTask(url, name, state.textAt("store.initDataObj.goods.goodsID"), taskId);
  return task;
}

// The frontend and recorder are held by reference and must outlive this object. stopEngine is
// called without a check for empty and with creating_ held, so it must be callable and must not
// wait for a thread that is itself entering createLiveTask or createProductTask.
PageAnalysis::PageAnalysis(util::Frontend& frontend, download::LiveRecorder& recorder,
                           std::function<void()> stopEngine)
    : frontend_(frontend), recorder_(recorder), stopEngine_(std::move(stopEngine)), batches_(frontend) {}

void PageAnalysis::handle(const engine::Exchange& exchange, PageKind wanted, const util::Rules& rules) {
  const util::PageRules& pageRules = wanted == PageKind::Live ? rules.live : rules.product;
  if (!hasPageMarker(exchange.url, pageRules)) return;
  // A live page is accepted from an exchange of whatever kind, a product page only from a
  // Response.
  if (wanted == PageKind::Product && exchange.kind != engine::Exchange::Kind::Response) return;
  const PageKind kind = wanted;
  std::string problem;
  auto task = pageTask(kind, exchange.url, exchange.body, pageRules, util::newTaskId(), &problem);
  // Reported before the missing task ends the call, since a page that cannot be cut usually makes
  // none.
  if (!problem.empty()) nameOnce(rules, problem, exchange.url);
  if (!task) return;
  if (kind == PageKind::Live)
    createLiveTask(std::move(*task), true);
  else
    createProductTask(std::move(*task), true);
}

PageAnalysis::Opened PageAnalysis::handleOpened(const std::string& url, std::string_view body,
                                                const util::Rules& rules) {
  // An address holding both markers is judged as a product, and the live rules are not tried
  // afterwards, even when it gives no data.
  const bool product = hasPageMarker(url, rules.product);
  if (!product && !hasPageMarker(url, rules.live)) return Opened::NoMarker;
  const PageKind kind = product ? PageKind::Product : PageKind::Live;
  std::string problem;
  auto task = pageTask(kind, url, body, product ? rules.product : rules.live, util::newTaskId(), &problem);
  if (!problem.empty()) nameOnce(rules, problem, url);
  if (!task) return Opened::NoData;
  return product ? createProductTask(std::move(*task), false) : createLiveTask(std::move(*task), false);
}

void PageAnalysis::nameOnce(const util::Rules& rules, const std::string& problem, const std::string& url) {
  {
    std::lock_guard lock(naming_);
    // Compared by address, not content: a newly loaded rules object shows its problems again even
    // if its text is unchanged.
    if (namedFor_ != &rules) {
      namedFor_ = &rules;
      named_.clear();
    }
    if (!named_.insert(problem).second) return;
  }
  // Called after naming_ is released, so a slow status bar holds up no other page.
  frontend_.setStatusText(problem + "；未分析的页面：" + url);
}

PageAnalysis::Opened PageAnalysis::createLiveTask(PageTask task, bool switchOff) {
  {
    std::lock_guard lock(creating_);
    util::TaskList& list = frontend_.taskList(util::ListKind::Live);
    // Adding is also the duplicate check here, a negative row meaning refused. A page that loses
    // this race leaves before it can switch capturing off or start a second recording. The task is
    // copied, not moved, because its id is needed below.
    if (list.addUnlisted(task.task) < 0) return Opened::Duplicate;
    if (switchOff) {
      frontend_.setCaptureBox(util::CaptureBox::Live, false);
      stopEngine_();
    }
  }
  frontend_.playNotice();
  // Runs outside creating_, so starting a recording does not block other pages. std::get would
  // throw on a product, so only tasks that pageTask made for a live page may come here.
  recorder_.startRecording(std::get<util::LiveTask>(task.task).taskId);
  return Opened::Task;
}

PageAnalysis::Opened PageAnalysis::createProductTask(PageTask task, bool switchOff) {
  {
    std::lock_guard lock(creating_);
    util::TaskList& list = frontend_.taskList(util::ListKind::Goods);
    // Asked before the files are looked at, so a product already listed reports Duplicate even
    // when this page names no files.
    if (list.holdsSame(task.task)) return Opened::Duplicate;
    // Must come before the row is added: a page without files then leaves no row, and capturing
    // stays on for the next page.
    if (task.batch.files.empty()) return Opened::NoData;
    // Only the task half is moved away; the batch stays whole for the worker below. A refusal here
    // also counts as a duplicate, although holdsSame found none.
    if (list.addUnlisted(std::move(task.task)) < 0) return Opened::Duplicate;
    if (switchOff) {
      stopEngine_();
      frontend_.setCaptureBox(util::CaptureBox::Goods, false);
    }
  }
  frontend_.playNotice();
  // Queued only once the row exists and the lock is free.
  batches_.add(std::move(task.batch));
  return Opened::Task;
}

}  // namespace capture
