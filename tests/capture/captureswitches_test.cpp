// The capture switches over the real engine: ticks and unticks, the rules read at each tick, and a
// product page opened through the engine by curl becoming a finished product folder.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "capture/captureswitches.h"
#include "download/liverecorder.h"
#include "tests/support/shopsite.h"
#include "tests/support/wait.h"
#include "util/plainfrontend.h"
#include "util/safename.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path aria2c = fs::path(FETCHORA_DIST_DIR) / "Bin" / "aria2c";

// The switches with a plain frontend, entered into the fixture's run directory.
struct Capturing {
  explicit Capturing(shop_test::ShopFixture& shop)
      : fixture(shop), oldDir(fs::current_path()), frontend(shop.run.string()), recorder(frontend),
        switches(frontend, recorder, options(shop)) {
    fs::current_path(shop.run);
  }
  ~Capturing() { fs::current_path(oldDir); }
  static capture::CaptureSwitches::Options options(const shop_test::ShopFixture& shop) {
    capture::CaptureSwitches::Options o;
    o.port = 0;
    o.systemProxy = false;
    o.test = shop.testConfig();
    return o;
  }
  // The box ticked by the user, as the window's handler does it.
  void tick(util::CaptureBox box) {
    frontend.setCaptureBox(box, true);
    if (box == util::CaptureBox::Goods)
      switches.goodsBoxToggled(true);
    else
      switches.liveBoxToggled(true);
  }
  util::MemoryTaskList& goods() { return frontend.memoryList(util::ListKind::Goods); }

  shop_test::ShopFixture& fixture;
  fs::path oldDir;
  shop_test::CountingLooks<util::PlainFrontend> frontend;
  download::LiveRecorder recorder;
  capture::CaptureSwitches switches;
};

const char* preparing = "准备中，请稍侯。。。";
const char* started = "抓取初始化成功...准备抓取中...";
const char* failed = "抓取初始化失败，请重试，或将本机安全软件暂时关闭一下...";
const char* off = "已停止抓取";

TEST(CaptureSwitches, TicksAndUnticks) {
  shop_test::ShopFixture shop(aria2c);
  Capturing c(shop);
  EXPECT_EQ(c.switches.captureMode(), std::nullopt);
  c.tick(util::CaptureBox::Goods);
  EXPECT_EQ(c.frontend.statusTexts(), (std::vector<std::string>{preparing, started}));
  EXPECT_TRUE(c.switches.engineRunning());
  EXPECT_EQ(c.switches.captureMode(), capture::PageKind::Product);
  EXPECT_NE(c.switches.port(), 0);
  // The live box while the engine runs only changes what it looks for.
  c.tick(util::CaptureBox::Live);
  EXPECT_EQ(c.switches.captureMode(), capture::PageKind::Live);
  EXPECT_EQ(c.frontend.statusText(), preparing);
  EXPECT_TRUE(c.switches.engineRunning());
  // Unticking the live box while the product box stays ticked: product pages again.
  c.frontend.setCaptureBox(util::CaptureBox::Live, false);
  c.switches.liveBoxToggled(false);
  EXPECT_TRUE(c.switches.engineRunning());
  EXPECT_EQ(c.switches.captureMode(), capture::PageKind::Product);
  EXPECT_EQ(c.frontend.statusText(), preparing);
  // Unticking the product box stops the engine for both, and the capture text gives way.
  c.frontend.setCaptureBox(util::CaptureBox::Goods, false);
  c.switches.goodsBoxToggled(false);
  EXPECT_FALSE(c.switches.engineRunning());
  EXPECT_EQ(c.switches.port(), 0);
  EXPECT_EQ(c.frontend.statusText(), off);
  c.tick(util::CaptureBox::Live);
  EXPECT_TRUE(c.switches.engineRunning());
  EXPECT_EQ(c.frontend.statusText(), started);
  // The live box alone unticked: nothing goes on capturing.
  c.frontend.setCaptureBox(util::CaptureBox::Live, false);
  c.switches.liveBoxToggled(false);
  EXPECT_FALSE(c.switches.engineRunning());
  EXPECT_EQ(c.switches.port(), 0);
  EXPECT_EQ(c.frontend.statusText(), off);
}

TEST(CaptureSwitches, UnusableRulesStartNothing) {
  shop_test::ShopFixture shop(aria2c);
  const std::string good = shop_test::readFile(shop.run / "Bin" / "rules.ini");
  std::string missingKey = good;
  missingKey.erase(missingKey.find("dataEnd="), std::string("dataEnd=").size());
  for (const auto& text : {std::string(), missingKey}) {
    Capturing c(shop);
    if (text.empty())
      fs::remove(shop.run / "Bin" / "rules.ini");
    else
      shop_test::writeFile(shop.run / "Bin" / "rules.ini", text);
    c.tick(util::CaptureBox::Goods);
    EXPECT_FALSE(c.switches.engineRunning());
    const auto texts = c.frontend.statusTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], preparing);
    EXPECT_FALSE(texts[1].empty());
    EXPECT_NE(texts[1], started);
    EXPECT_NE(texts[1], failed);
    // Mended file: the next tick starts.
    shop_test::writeFile(shop.run / "Bin" / "rules.ini", good);
    c.tick(util::CaptureBox::Goods);
    EXPECT_TRUE(c.switches.engineRunning());
  }
}

// A marker the regular expressions refuse, or one whose search gives up on a 1 MB page, leaves
// capturing on: the engine answers the page and the requests after it, the key is named once, and
// no task comes of such pages.
TEST(CaptureSwitches, UnusableMarkersLeaveCapturingOn) {
  std::string twelve = "dataStart=window.rawData=";
  for (int i = 0; i < 12; ++i) twelve += "(.*)";
  const struct {
    const char* name;
    std::string dataStart;
    std::size_t padding;  // bytes in front of the page's state
    std::string problem;  // the start of the status text
  } cases[] = {
      {"refused", "dataStart=a?+(?#)b", 0, "规则文件 [product] dataStart 无法使用：含有注释组“(?#”；未分析的页面："},
      {"gives up", twelve, 1'000'000, "规则文件 [product] dataStart 无法使用：在 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shop_test::ShopFixture shop(aria2c);
    std::string rules = shop_test::readFile(shop.run / "Bin" / "rules.ini");
    const std::size_t at = rules.find("dataStart=window.rawData=");
    rules.replace(at, std::string("dataStart=window.rawData=").size(), c.dataStart);
    shop_test::writeFile(shop.run / "Bin" / "rules.ini", rules);
    shop.servePage("goods.html", std::string(c.padding, ' ') + shop_test::productPage(shop.product));
    shop.servePage("index.html", "<html>index</html>");
    Capturing cap(shop);
    cap.tick(util::CaptureBox::Goods);
    ASSERT_TRUE(cap.switches.engineRunning());
    EXPECT_EQ(shop_test::curlThrough(cap.switches.port(), shop.run, shop.pageUrl()).out, "200");
    EXPECT_EQ(shop_test::curlThrough(cap.switches.port(), shop.run, shop.pageUrl("index.html")).out, "200");
    ASSERT_TRUE(test_support::waitUntil([&] { return cap.frontend.statusTexts().size() == 3; }, 60s));
    EXPECT_EQ(cap.frontend.statusText().substr(0, c.problem.size()), c.problem);
    // The same kind of page again: answered, not named a second time.
    EXPECT_EQ(shop_test::curlThrough(cap.switches.port(), shop.run, shop.pageUrl()).out, "200");
    EXPECT_EQ(shop_test::curlThrough(cap.switches.port(), shop.run, shop.pageUrl("index.html")).out, "200");
    EXPECT_TRUE(cap.switches.engineRunning());
    EXPECT_TRUE(cap.frontend.captureBox(util::CaptureBox::Goods));
    EXPECT_EQ(cap.goods().rowCount(), 0);
    const auto texts = cap.frontend.statusTexts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], preparing);
    EXPECT_EQ(texts[1], started);
    cap.frontend.setCaptureBox(util::CaptureBox::Goods, false);
    cap.switches.goodsBoxToggled(false);
    const auto all = cap.frontend.statusTexts();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const std::string& t) { return t.rfind(c.problem, 0) == 0; }), 1);
  }
}

TEST(CaptureSwitches, ATakenPortFailsAndATickRetries) {
  shop_test::ShopFixture shop(aria2c);
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  auto options = Capturing::options(shop);
  options.port = ntohs(address.sin_port);
  util::PlainFrontend frontend(shop.run.string());
  download::LiveRecorder recorder(frontend);
  capture::CaptureSwitches switches(frontend, recorder, options);
  switches.goodsBoxToggled(true);
  EXPECT_FALSE(switches.engineRunning());
  EXPECT_EQ(frontend.statusText(), failed);
  ::close(blocker);
  switches.goodsBoxToggled(false);
  switches.goodsBoxToggled(true);
  EXPECT_TRUE(switches.engineRunning());
  EXPECT_EQ(frontend.statusText(), started);
}

TEST(CaptureSwitches, AProductPageThroughTheEngineBecomesAFolder) {
  shop_test::ShopFixture shop(aria2c);
  Capturing c(shop);
  c.tick(util::CaptureBox::Goods);
  ASSERT_TRUE(c.switches.engineRunning());
  // Other pages of the site pass without a task.
  shop.servePage("index.html", shop_test::productPage(shop.product));
  EXPECT_EQ(shop_test::curlThrough(c.switches.port(), shop.run, shop.pageUrl("index.html")).out, "200");
  EXPECT_EQ(shop_test::curlThrough(c.switches.port(), shop.run, shop.pageUrl()).out, "200");
  ASSERT_TRUE(test_support::waitUntil([&] { return c.goods().cell(0, util::column::state) == "下载完成"; }, 60s));
  EXPECT_EQ(c.goods().rowCount(), 1);
  EXPECT_EQ(c.goods().cell(0, util::column::name), shop.product.name);
  EXPECT_EQ(c.goods().cell(0, util::column::progress), "100 % (9 / 9)");
  EXPECT_TRUE(shop.productFolderComplete(shop.product.name));
  const std::string taskId = c.goods().cell(0, util::column::taskId);
  EXPECT_FALSE(fs::exists(shop.run / "Download" / taskId));
  EXPECT_FALSE(c.switches.engineRunning());
  EXPECT_FALSE(c.frontend.captureBox(util::CaptureBox::Goods));

  // Ticked anew, the same product makes no second task and capturing stays on: once the analysis
  // has looked at the list for the page, nothing more comes of it.
  const int looks = c.frontend.goodsLooks;
  c.tick(util::CaptureBox::Goods);
  EXPECT_EQ(shop_test::curlThrough(c.switches.port(), shop.run, shop.pageUrl()).out, "200");
  ASSERT_TRUE(test_support::waitUntil([&] { return c.frontend.goodsLooks > looks; }, 60s));
  EXPECT_EQ(c.goods().rowCount(), 1);
  EXPECT_TRUE(c.switches.engineRunning());
  EXPECT_TRUE(c.frontend.captureBox(util::CaptureBox::Goods));
}

TEST(CaptureSwitches, AHostilePageRunsNothingAndWritesNowhereElse) {
  shop_test::ShopFixture shop(aria2c);
  const std::string media = "http://127.0.0.1:" + std::to_string(shop.media->port());
  const fs::path outside = shop.scratch.path / "outside";
  shop_test::Product p;
  p.name = "../../outside/" + std::string(300, 'n') + "\x01\x1b";
  p.id = "666";
  p.mainImages = {media + "/m1.jpg",
                  media + "/m2.jpg\r\n dir=" + outside.string() + "\r\n out=injected",
                  "file://" + (shop.scratch.path / "media" / "m1.jpg").string(),
                  "magnet:?xt=urn:btih:0000000000000000000000000000000000000000",
                  media + "/m 2.jpg",
                  media + "/x;touch${IFS}" + outside.string() + "|`touch${IFS}" + outside.string() + "`$(id).jpg"};
  p.blocks = {{media + "/b1.jpg\n--dir=" + outside.string()}};
  shop.servePage("goods.html", shop_test::productPage(p));
  Capturing c(shop);
  c.tick(util::CaptureBox::Goods);
  EXPECT_EQ(shop_test::curlThrough(c.switches.port(), shop.run, shop.pageUrl()).out, "200");
  // The shell-looking address is a plain one that the site does not have: the batch ends failed.
  ASSERT_TRUE(test_support::waitUntil([&] { return c.goods().cell(0, util::column::state) == "下载失败"; }, 60s));
  EXPECT_FALSE(fs::exists(outside));
  // Only the run directory's own files and the product's folder, named as one component (one that
  // begins with a dot would be hidden: the task's own name instead).
  const std::string folder = "商品" + c.goods().cell(0, util::column::taskId);
  ASSERT_EQ(util::safeFileName(p.name).front(), '.');
  for (const std::string& file : shop_test::filesBelow(shop.run))
    EXPECT_TRUE(file.rfind("Bin/", 0) == 0 || file.rfind("Download/" + folder + "/", 0) == 0) << file;
  EXPECT_EQ(shop_test::filesBelow(shop.run / "Download" / folder), (std::vector<std::string>{"MainImages/1.jpg"}));
  for (const auto& entry : fs::directory_iterator(shop.scratch.path))
    EXPECT_TRUE(entry.path().filename() == "run" || entry.path().filename() == "media" ||
                entry.path().filename() == "pages" || entry.path().extension() != "")
        << entry.path();
}

TEST(CaptureSwitches, PagesReachTheHandlerThroughTheUpstreamProxy) {
  shop_test::Site proxy(shop_test::Site::proxyArguments());
  shop_test::ShopFixture shop(aria2c, "127.0.0.1:" + std::to_string(proxy.port()));
  Capturing c(shop);
  c.tick(util::CaptureBox::Goods);
  EXPECT_EQ(shop_test::curlThrough(c.switches.port(), shop.run, shop.pageUrl()).out, "200");
  EXPECT_EQ(proxy.process().readLine(), "CONNECT shop.test:" + std::to_string(shop.pages->port()));
  ASSERT_TRUE(test_support::waitUntil([&] { return c.goods().cell(0, util::column::state) == "下载完成"; }, 60s));
  EXPECT_TRUE(shop.productFolderComplete(shop.product.name));
}

}  // namespace
