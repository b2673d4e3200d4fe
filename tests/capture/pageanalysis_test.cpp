// Page analysis: what a page's embedded state becomes (row cells, aria2c list, names), which pages
// make nothing, and the handler's side effects with a plain frontend: one task per page, capturing
// switched off, hostile pages that can run nothing and write nowhere else.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/pageanalysis.h"
#include "download/liverecorder.h"
#include "tests/support/shopsite.h"
#include "tests/support/wait.h"
#include "util/plainfrontend.h"
#include "util/rules.h"

namespace fs = std::filesystem;
using shop_test::Product;

namespace {

util::Rules defaultRules() {
  shop_test::ScratchDir dir;
  fs::create_directories(dir.path / "Bin");
  fs::copy_file(std::string(FETCHORA_SOURCE_DIR) + "/util/rules.ini", dir.path / "Bin" / "rules.ini");
  return *util::loadRules(dir.path.string()).rules;
}

const util::Rules& rules() {
  static const util::Rules loaded = defaultRules();
  return loaded;
}

const std::string taskId = "1700000000000-424242";
const std::string pageUrl = "https://mobile.yangkeduo.com/goods.html?goods_id=77";

std::vector<std::string> names(const std::vector<download::BatchFile>& files) {
  std::vector<std::string> out;
  for (const auto& e : files) out.push_back(e.folder + "/" + e.name);
  return out;
}

capture::PageTask productTask(const Product& product) {
  auto task = capture::pageTask(capture::PageKind::Product, pageUrl, shop_test::productPage(product), rules().product, taskId);
  EXPECT_TRUE(task);
  return task.value_or(capture::PageTask{});
}

TEST(PageTask, ProductRowAndListInDocumentOrder) {
  Product p;
  p.name = "保温杯 500ml";
  p.id = "77";
  p.mainImages = {"https://img.test/a.jpg", "https://img.test/b.jpg", "https://img.test/c.jpg?w=800"};
  p.videos = {"https://video.test/v.mp4"};
  p.descVideos = {"https://video.test/d.mp4"};
  p.blocks = {{"https://img.test/1.jpg", "https://img.test/2.jpg", "https://img.test/3.jpg"},
              {"https://img.test/4.png", "https://img.test/5.jpg"}};
  const capture::PageTask task = productTask(p);
  EXPECT_EQ(util::taskRow(task.task, 1), (util::TaskList::Row{"1", "产品图", pageUrl, "", "保温杯 500ml", "准备中...", "", "图片", taskId, "77"}));
  // Description images keep b×c+c (2, 4, 6, 3) until one repeats: block 2 image 2 would be 6 again.
  EXPECT_EQ(names(task.batch.files),
            (std::vector<std::string>{"MainImages/1.jpg", "MainImages/2.jpg", "MainImages/3.jpg?w=800", "Videos/1.mp4",
                                      "Videos/11.mp4", "Description/2.jpg", "Description/4.jpg", "Description/6.jpg",
                                      "Description/3.png", "Description/2-2.jpg"}));
  EXPECT_EQ(download::productListText(download::productBatch(taskId, {task.batch.files[0], task.batch.files[9]})),
            "https://img.test/a.jpg\r\n dir=Download/1700000000000-424242/MainImages\r\n out=1.jpg\r\n"
            "https://img.test/5.jpg\r\n dir=Download/1700000000000-424242/Description\r\n out=2-2.jpg\r\n");
}

TEST(PageTask, EveryNameOfABatchIsUniqueWithinItsFolder) {
  Product p;
  p.name = "x";
  p.id = "1";
  for (int i = 0; i < 11; ++i) p.videos.push_back("https://v.test/" + std::to_string(i) + ".mp4");
  p.descVideos = {"https://v.test/d.mp4"};  // 11, like gallery video 11
  p.blocks = {{"https://i.test/a.jpg", "https://i.test/b.jpg", "https://i.test/c.jpg"},
              {"https://i.test/d.jpg", "https://i.test/e.jpg", "https://i.test/f.jpg"},
              {"https://i.test/g.jpg", "https://i.test/h.jpg"}};
  // Two extensions that become the same 255-byte name once cut.
  const std::string longTail(300, 'q');
  p.mainImages = {"https://i.test/a.jpg" + longTail + "1", "https://i.test/a.jpg" + longTail + "2"};
  const auto entries = productTask(p).batch.files;
  std::set<std::string> seen;
  for (const auto& name : names(entries)) EXPECT_TRUE(seen.insert(name).second) << name;
  EXPECT_EQ(names(entries)[12], "Videos/11.mp4");
  EXPECT_EQ(names(entries)[13], "Videos/1-1.mp4");
  for (const auto& e : entries) EXPECT_LE(e.name.size(), 255u);
}

TEST(PageTask, HostileAddressesAreLeftOutAndNamesStayOneComponent) {
  Product p;
  p.name = "../../etc/\x01evil";
  p.id = "9";
  p.mainImages = {"http://127.0.0.1:9/ok.jpg",
                  "http://127.0.0.1:9/a.jpg\r\n dir=/tmp\r\n out=passwd",
                  "http://127.0.0.1:9/b.jpg\n dir=/tmp",
                  "magnet:?xt=urn:btih:0123456789abcdef",
                  "file:///etc/passwd",
                  "http://127.0.0.1:9/with space.jpg",
                  "ftp://127.0.0.1/x.jpg",
                  "http://127.0.0.1:9/x;touch${IFS}EVIL|`id`$(id).jpg",
                  "http://127.0.0.1:9/dir.v/../../../outside",
                  "\thttp://127.0.0.1:9/tab.jpg",
                  ""};
  const capture::PageTask task = productTask(p);
  EXPECT_EQ(std::get<util::ProductTask>(task.task).productName, p.name);  // shown as the page says; only folder names are made safe
  EXPECT_EQ(names(task.batch.files), (std::vector<std::string>{"MainImages/1.jpg", "MainImages/8.jpg",
                                                           "MainImages/9._outside"}));
  // Every line of the list is an address or one of our two option lines.
  const std::string list = download::productListText(task.batch);
  std::size_t start = 0;
  int line = 0;
  while (start < list.size()) {
    const std::size_t end = list.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string text = list.substr(start, end - start);
    EXPECT_EQ(text.find_first_of("\r\n\t"), std::string::npos) << text;
    if (line % 3 == 0) {
      EXPECT_EQ(text.rfind("http://127.0.0.1:9/", 0), 0u) << text;
    } else if (line % 3 == 1) {
      EXPECT_EQ(text, " dir=Download/" + taskId + "/MainImages");
    } else {
      EXPECT_TRUE(text.rfind(" out=", 0) == 0 && text.find('/') == std::string::npos) << text;
    }
    start = end + 2;
    ++line;
  }
  EXPECT_EQ(line, 9);
}

TEST(PageTask, PagesThatMakeNothing) {
  Product nameless;
  nameless.id = "1";
  nameless.mainImages = {"https://i.test/a.jpg"};
  const struct {
    const char* name;
    capture::PageKind kind;
    std::string body;
  } cases[] = {
      {"product without a name", capture::PageKind::Product, shop_test::productPage(nameless)},
      {"no start marker", capture::PageKind::Product, "<html>{\"store\":{}}</html>"},
      {"state that is no document", capture::PageKind::Product, "window.rawData={\"store\":{\"x\":,\"hubOffset\":1}}"},
      {"live without streams", capture::PageKind::Live,
       "window.rawData={\"store\":{\"playUrlList\":[],\"liveInfo\":{\"name\":\"t\"},\"hubOffset\":1}}"},
      {"live stream that is no web address", capture::PageKind::Live, shop_test::livePage("file:///dev/zero", "t")},
      {"live stream with a line break", capture::PageKind::Live,
       shop_test::livePage("http://127.0.0.1:9/s.flv\n-i /etc/passwd", "t")},
      {"empty body", capture::PageKind::Live, ""},
  };
  for (const auto& c : cases) {
    const util::PageRules& r = c.kind == capture::PageKind::Live ? rules().live : rules().product;
    EXPECT_FALSE(capture::pageTask(c.kind, pageUrl, c.body, r, taskId)) << c.name;
  }
}

TEST(PageTask, LiveRowsByStreamType) {
  const struct {
    std::string stream, type;
  } cases[] = {{"https://live.test/a/b.m3u8?token=1", ".m3u8"}, {"https://live.test/a/b.flv", ".flv"},
               {"http://127.0.0.1:8/x", ".flv"}};
  for (const auto& c : cases) {
    const std::string url = "https://mobile.yangkeduo.com/live_room.html?id=5";
    auto task = capture::pageTask(capture::PageKind::Live, url, shop_test::livePage(c.stream, "今晚/直播"), rules().live, taskId);
    ASSERT_TRUE(task) << c.stream;
    EXPECT_EQ(util::taskRow(task->task, 1), (util::TaskList::Row{"1", "直播", url, c.stream, "今晚/直播", "下载中...", "", c.type, taskId, ""}));
    EXPECT_TRUE(task->batch.files.empty());
  }
}

TEST(PageTask, StateIsCutUpToTheLastEndMarker) {
  const std::string body = "a window.rawData={\"x\":1,\"hubOffset\":2 b ,\"hubOffset\":3";
  EXPECT_EQ(capture::embeddedState(body, rules().product), "{\"x\":1,\"hubOffset\":2 b }}");
  EXPECT_EQ(capture::embeddedState("nothing here", rules().product), "}}");
  EXPECT_TRUE(capture::hasPageMarker("https://x/goods.html?id=1", rules().product));
  EXPECT_FALSE(capture::hasPageMarker("https://x/GOODS.html?id=1", rules().product));
  EXPECT_FALSE(capture::hasPageMarker("", rules().product));
}

// Markers that cannot cut a page make no task and say why, naming the key: refused when the rules
// were read, or a search that gave up on the page.
TEST(PageTask, UnusableMarkersSayWhy) {
  Product p;
  p.name = "杯子";
  p.mainImages = {"https://img.test/a.jpg"};
  std::string page = shop_test::productPage(p);
  page.insert(0, std::string(1'000'000, ' '));
  util::PageRules refused = rules().product;
  refused.problem = "规则文件 [product] dataStart 无法使用：含有注释组“(?#”";
  util::PageRules twelve = rules().product;
  for (int i = 0; i < 12; ++i) twelve.dataStart += "(.*)";
  const struct {
    const char* name;
    const util::PageRules& rules;
    std::string problem;  // its start
  } cases[] = {
      {"refused", refused, refused.problem},
      {"twelve greedy groups", twelve, "规则文件 [product] dataStart 无法使用：在 "},
      {"sound", rules().product, ""},
  };
  for (const auto& c : cases) {
    std::string problem;
    const auto task = capture::pageTask(capture::PageKind::Product, pageUrl, page, c.rules, taskId, &problem);
    EXPECT_EQ(task.has_value(), c.problem.empty()) << c.name;
    EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem) << c.name;
    EXPECT_EQ(problem.empty(), c.problem.empty()) << c.name;
  }
}

// A plain frontend that notes the threads that showed a status text or told a task's end.
class NotingFrontend : public util::PlainFrontend {
public:
  using PlainFrontend::PlainFrontend;
  void setStatusText(const std::string& text) override {
    note();
    PlainFrontend::setStatusText(text);
  }
  void taskEnded(util::ListKind list, const std::string& id, util::TaskState state) override {
    note();
    PlainFrontend::taskEnded(list, id, state);
  }
  std::set<std::thread::id> reporters() const {
    std::lock_guard lock(mutex_);
    return reporters_;
  }

private:
  void note() {
    std::lock_guard lock(mutex_);
    reporters_.insert(std::this_thread::get_id());
  }
  mutable std::mutex mutex_;
  std::set<std::thread::id> reporters_;
};

// The handler with a plain frontend, a run directory with the real aria2c, and a local site that
// serves the one image of the simple product.
class Handler : public ::testing::Test {
protected:
  Handler() : frontend_(scratch_.path.string()), recorder_(frontend_) {
    fs::create_directories(scratch_.path / "Bin");
    fs::create_directories(scratch_.path / "Download");
    fs::create_symlink(fs::path(FETCHORA_DIST_DIR) / "Bin" / "aria2c", scratch_.path / "Bin" / "aria2c");
    shop_test::writeFile(site_.path / "a.jpg", shop_test::mediaBytes(3, 2000));
    oldDir_ = fs::current_path();
    fs::current_path(scratch_.path);
  }
  ~Handler() override { fs::current_path(oldDir_); }

  Product simpleProduct() {
    if (!media_) media_ = std::make_unique<shop_test::Site>(site_.path);
    Product p;
    p.name = "杯子";
    p.id = "77";
    p.mainImages = {"http://127.0.0.1:" + std::to_string(media_->port()) + "/a.jpg"};
    return p;
  }

  capture::PageAnalysis analysis() {
    return capture::PageAnalysis(frontend_, recorder_, [this] { ++engineStops_; });
  }
  util::MemoryTaskList& goods() { return frontend_.memoryList(util::ListKind::Goods); }
  // Puts an aria2c in Bin/ that waits (15 s at most) until the returned file exists, then runs
  // the real one: a batch held up for as long as the test needs.
  fs::path holdAria2c() {
    const fs::path released = scratch_.path / "release";
    const fs::path standIn = scratch_.path / "Bin" / "aria2c";
    fs::remove(standIn);
    shop_test::writeFile(standIn, "#!/bin/sh\ni=0\nwhile [ ! -e '" + released.string() +
                                      "' ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done\nexec '" +
                                      (fs::path(FETCHORA_DIST_DIR) / "Bin" / "aria2c").string() + "' \"$@\"\n");
    fs::permissions(standIn, fs::perms::owner_all);
    return released;
  }
  // Waits (bounded) for the batch of row to end on the batches' worker; its end state's text.
  std::string endedState(int row) {
    test_support::waitUntil(
        [&] {
          const auto ended = frontend_.endedTasks();
          return std::count_if(ended.begin(), ended.end(), [](const auto& task) { return task.list == util::ListKind::Goods; }) > row;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    return goods().cell(row, util::column::state);
  }

  shop_test::ScratchDir scratch_;
  shop_test::ScratchDir site_;
  std::unique_ptr<shop_test::Site> media_;
  fs::path oldDir_;
  NotingFrontend frontend_;
  download::LiveRecorder recorder_;
  std::atomic<int> engineStops_{0};
};

TEST_F(Handler, OneProductTaskSwitchesCapturingOff) {
  frontend_.setCaptureBox(util::CaptureBox::Goods, true);
  auto handler = analysis();
  const std::string page = shop_test::productPage(simpleProduct());
  // Requests, the other kind of page and addresses without the marker make nothing.
  handler.handle({engine::Exchange::Kind::Request, pageUrl, page}, capture::PageKind::Product, rules());
  handler.handle({engine::Exchange::Kind::Response, "https://mobile.yangkeduo.com/other.html", page}, capture::PageKind::Product, rules());
  handler.handle({engine::Exchange::Kind::Response, pageUrl, page}, capture::PageKind::Live, rules());
  EXPECT_EQ(goods().rowCount(), 0);
  EXPECT_EQ(engineStops_, 0);

  handler.handle({engine::Exchange::Kind::Response, pageUrl, page}, capture::PageKind::Product, rules());
  ASSERT_EQ(goods().rowCount(), 1);
  EXPECT_EQ(goods().cell(0, util::column::productId), "77");
  EXPECT_EQ(endedState(0), util::stateText(util::TaskState::Done));
  EXPECT_EQ(engineStops_, 1);
  EXPECT_FALSE(frontend_.captureBox(util::CaptureBox::Goods));
  EXPECT_EQ(frontend_.notices(), 2);  // captured, then done

  // The same product again after a new tick: no second row, capturing stays on.
  frontend_.setCaptureBox(util::CaptureBox::Goods, true);
  handler.handle({engine::Exchange::Kind::Response, pageUrl + "&again=1", page}, capture::PageKind::Product, rules());
  EXPECT_EQ(goods().rowCount(), 1);
  EXPECT_EQ(engineStops_, 1);
  EXPECT_TRUE(frontend_.captureBox(util::CaptureBox::Goods));
}

// A kind of page whose markers cannot be used is named in the status bar once, with the first such
// page, under the rules in force; the pages after it pass unanalysed and capturing stays on.
TEST_F(Handler, UnusableMarkersAreNamedOnce) {
  frontend_.setCaptureBox(util::CaptureBox::Goods, true);
  auto handler = analysis();
  const std::string page = shop_test::productPage(simpleProduct());
  util::Rules refused = rules();
  refused.product.problem = "规则文件 [product] dataStart 无法使用：含有注释组“(?#”";
  handler.handle({engine::Exchange::Kind::Response, pageUrl, page}, capture::PageKind::Product, refused);
  handler.handle({engine::Exchange::Kind::Response, pageUrl + "&second=1", page}, capture::PageKind::Product, refused);
  EXPECT_EQ(frontend_.statusTexts(), (std::vector<std::string>{refused.product.problem + "；未分析的页面：" + pageUrl}));
  EXPECT_EQ(goods().rowCount(), 0);
  EXPECT_EQ(engineStops_, 0);
  EXPECT_TRUE(frontend_.captureBox(util::CaptureBox::Goods));

  // Rules read anew (a new tick) name it again.
  const util::Rules again = refused;
  handler.handle({engine::Exchange::Kind::Response, pageUrl, page}, capture::PageKind::Product, again);
  EXPECT_EQ(frontend_.statusTexts().size(), 2u);
  // Sound rules still make the task.
  handler.handle({engine::Exchange::Kind::Response, pageUrl, page}, capture::PageKind::Product, rules());
  EXPECT_EQ(goods().rowCount(), 1);
}

TEST_F(Handler, AFailedProductIsTakenAgainWhenItsPageComesAgain) {
  Product p = simpleProduct();
  p.mainImages = {"http://127.0.0.1:9/a.jpg"};
  const std::string failing = shop_test::productPage(p);
  auto handler = analysis();
  frontend_.setCaptureBox(util::CaptureBox::Goods, true);
  handler.handle({engine::Exchange::Kind::Response, pageUrl, failing}, capture::PageKind::Product, rules());
  ASSERT_EQ(goods().rowCount(), 1);
  EXPECT_EQ(endedState(0), util::stateText(util::TaskState::Failed));

  // The same product once its image can be reached: a new row, which ends done.
  frontend_.setCaptureBox(util::CaptureBox::Goods, true);
  handler.handle({engine::Exchange::Kind::Response, pageUrl, shop_test::productPage(simpleProduct())}, capture::PageKind::Product, rules());
  ASSERT_EQ(goods().rowCount(), 2);
  EXPECT_EQ(goods().cell(1, util::column::productId), "77");
  EXPECT_EQ(endedState(1), util::stateText(util::TaskState::Done));
  EXPECT_FALSE(frontend_.captureBox(util::CaptureBox::Goods));
  EXPECT_EQ(engineStops_, 2);

  // Done now: a third capture is a duplicate again.
  frontend_.setCaptureBox(util::CaptureBox::Goods, true);
  handler.handle({engine::Exchange::Kind::Response, pageUrl, failing}, capture::PageKind::Product, rules());
  EXPECT_EQ(goods().rowCount(), 2);
  EXPECT_TRUE(frontend_.captureBox(util::CaptureBox::Goods));
}

// A page with nothing to fetch leaves no trace: no row, no status text, no folder in Download/,
// whether the engine or Fetchora's own browser brought it.
TEST_F(Handler, AProductWithoutUsableAddressesMakesNoRow) {
  Product p = simpleProduct();
  p.mainImages = {"file:///etc/passwd", "magnet:?xt=1"};
  auto handler = analysis();
  handler.handle({engine::Exchange::Kind::Response, pageUrl, shop_test::productPage(p)}, capture::PageKind::Product, rules());
  EXPECT_EQ(goods().rowCount(), 0);
  EXPECT_EQ(engineStops_, 0);
  EXPECT_EQ(handler.handleOpened(pageUrl, shop_test::productPage(p), rules()), capture::PageAnalysis::Opened::NoData);
  EXPECT_EQ(goods().rowCount(), 0);
  EXPECT_TRUE(frontend_.statusTexts().empty());
  EXPECT_TRUE(fs::is_empty(scratch_.path / "Download"));
}

// A batch is written and run on the batches' worker only: while one batch is held (aria2c waits
// for the test to let it go), the next product captured is a row with no folder yet, and no status
// text or task end ever comes from the thread that handed the pages over.
TEST_F(Handler, ABatchIsWrittenAndRunOnTheBatchesWorkerOnly) {
  const fs::path released = holdAria2c();
  auto handler = analysis();
  Product second = simpleProduct();
  second.name = "杯盖";
  second.id = "78";
  std::thread::id handlerId;
  std::thread handlerThread([&] {
    handlerId = std::this_thread::get_id();
    handler.handle({engine::Exchange::Kind::Response, pageUrl, shop_test::productPage(simpleProduct())},
                   capture::PageKind::Product, rules());
    handler.handle({engine::Exchange::Kind::Response, pageUrl + "&second=1", shop_test::productPage(second)},
                   capture::PageKind::Product, rules());
  });
  handlerThread.join();
  ASSERT_EQ(goods().rowCount(), 2);
  const std::string firstId = goods().cell(0, util::column::taskId);
  const std::string secondId = goods().cell(1, util::column::taskId);
  EXPECT_TRUE(test_support::waitUntil([&] { return fs::exists(scratch_.path / "Download" / firstId / (firstId + ".txt")); },
                                      std::chrono::seconds(10), std::chrono::milliseconds(20)));
  EXPECT_FALSE(fs::exists(scratch_.path / "Download" / secondId));
  shop_test::writeFile(released, "");
  EXPECT_EQ(endedState(0), util::stateText(util::TaskState::Done));
  EXPECT_EQ(endedState(1), util::stateText(util::TaskState::Done));
  EXPECT_EQ(shop_test::filesBelow(scratch_.path / "Download"),
            (std::vector<std::string>{"杯子/MainImages/1.jpg", "杯盖/MainImages/1.jpg"}));
  const std::set<std::thread::id> reporters = frontend_.reporters();
  EXPECT_FALSE(reporters.empty());
  EXPECT_EQ(reporters.count(handlerId), 0u);
}

TEST_F(Handler, APageSeenTwiceAtOnceMakesOneTask) {
  auto handler = analysis();
  const std::string page = shop_test::productPage(simpleProduct());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { handler.handle({engine::Exchange::Kind::Response, pageUrl, page}, capture::PageKind::Product, rules()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(goods().rowCount(), 1);
  EXPECT_EQ(engineStops_, 1);
}

// A page of Fetchora's own browser: the kind comes from the address's marker, and nothing is
// switched off, since that capture uses neither a box nor the system-wide engine.
TEST_F(Handler, APageOfTheOwnBrowserIsJudgedByItsMarker) {
  using Opened = capture::PageAnalysis::Opened;
  frontend_.setCaptureBox(util::CaptureBox::Goods, true);
  auto handler = analysis();
  const std::string product = shop_test::productPage(simpleProduct());
  const std::string live = shop_test::livePage("http://127.0.0.1:9/s.flv", "主播");
  const std::string liveUrl = "https://mobile.yangkeduo.com/live_room.html?id=8";
  const struct {
    std::string url, body;
    Opened want;
  } cases[] = {
      {"https://mobile.yangkeduo.com/other.html", product, Opened::NoMarker},
      {pageUrl, "<html>no state</html>", Opened::NoData},
      {pageUrl, product, Opened::Task},
      {pageUrl + "&again=1", product, Opened::Duplicate},
      {liveUrl, "<html></html>", Opened::NoData},
      {liveUrl, live, Opened::Task},
      {liveUrl, live, Opened::Duplicate},
  };
  for (const auto& c : cases) EXPECT_EQ(handler.handleOpened(c.url, c.body, rules()), c.want) << c.url;
  EXPECT_EQ(goods().rowCount(), 1);
  EXPECT_EQ(frontend_.memoryList(util::ListKind::Live).rowCount(), 1);
  EXPECT_EQ(engineStops_, 0);
  EXPECT_TRUE(frontend_.captureBox(util::CaptureBox::Goods));
  EXPECT_EQ(endedState(0), util::stateText(util::TaskState::Done));
}

// One handler thread, as an engine has: a product whose batch is held up (aria2c waits for the test
// to let it go), then a live page through the same thread. The live page is a row while the batch
// still runs, and the batch ends as it would have.
TEST_F(Handler, ABatchLeavesTheHandlerThreadFree) {
  const fs::path released = holdAria2c();
  auto handler = analysis();
  const std::string product = shop_test::productPage(simpleProduct());
  const std::string liveUrl = "https://mobile.yangkeduo.com/live_room.html?id=6";
  const std::string live = shop_test::livePage("http://127.0.0.1:9/s.flv", "主播");
  std::thread handlerThread([&] {
    handler.handle({engine::Exchange::Kind::Response, pageUrl, product}, capture::PageKind::Product, rules());
    handler.handle({engine::Exchange::Kind::Response, liveUrl, live}, capture::PageKind::Live, rules());
  });
  auto& liveList = frontend_.memoryList(util::ListKind::Live);
  const bool liveRow = test_support::waitUntil([&] { return liveList.rowCount() == 1; }, std::chrono::seconds(5), std::chrono::milliseconds(50));
  const std::string goodsState = goods().rowCount() == 1 ? goods().cell(0, util::column::state) : "";
  shop_test::writeFile(released, "");
  handlerThread.join();
  EXPECT_TRUE(liveRow);
  EXPECT_EQ(goodsState, util::stateText(util::TaskState::Downloading));
  EXPECT_EQ(endedState(0), util::stateText(util::TaskState::Done));
  EXPECT_EQ(shop_test::readFile(scratch_.path / "Download" / "杯子" / "MainImages" / "1.jpg"), shop_test::mediaBytes(3, 2000));
}

TEST_F(Handler, LiveTaskUnticksTheLiveBoxAndIsNotRepeated) {
  frontend_.setCaptureBox(util::CaptureBox::Live, true);
  auto handler = analysis();
  const std::string url = "https://mobile.yangkeduo.com/live_room.html?id=5";
  const std::string page = shop_test::livePage("http://127.0.0.1:9/s.flv", "主播");
  // In live mode the kind is not looked at.
  handler.handle({engine::Exchange::Kind::Request, url, page}, capture::PageKind::Live, rules());
  auto& live = frontend_.memoryList(util::ListKind::Live);
  ASSERT_EQ(live.rowCount(), 1);
  EXPECT_EQ(live.cell(0, util::column::stream), "http://127.0.0.1:9/s.flv");
  EXPECT_EQ(live.cell(0, util::column::format), ".flv");
  EXPECT_EQ(engineStops_, 1);
  EXPECT_FALSE(frontend_.captureBox(util::CaptureBox::Live));
  handler.handle({engine::Exchange::Kind::Response, url, page}, capture::PageKind::Live, rules());
  EXPECT_EQ(live.rowCount(), 1);
  EXPECT_EQ(engineStops_, 1);
}

}  // namespace
