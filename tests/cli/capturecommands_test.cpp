// fetchora-cli analyze and capture: a saved page judged without side effects, and a page captured
// through the engine and run to its end, with the lines a script reads while it runs.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>


#include <gtest/gtest.h>

#include "tests/support/shopsite.h"
#include "tests/support/wait.h"
#include "tests/util/localserver.h"

namespace fs = std::filesystem;
using shop_test::Finished;

namespace {

const fs::path aria2c = fs::path(FETCHORA_DIST_DIR) / "Bin" / "aria2c";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool has(const std::vector<std::string>& all, const std::string& line) {
  return std::find(all.begin(), all.end(), line) != all.end();
}

std::vector<std::string> cli(const fs::path& runDir, std::vector<std::string> args) {
  args.insert(args.begin(), {CLI_PATH, "--run-dir", runDir.string()});
  return args;
}

TEST(AnalyzeCommand, PrintsTheRowAndTheListAndWritesNothing) {
  shop_test::ShopFixture shop(aria2c);
  const fs::path page = shop.scratch.path / "pages" / "goods.html";
  const auto before = shop_test::filesBelow(shop.run);
  const Finished r = shop_test::runToEnd(cli(shop.run, {"analyze", "--kind", "product", page.string(), "--url",
                                                        "https://mobile.yangkeduo.com/goods.html?goods_id=77"}));
  ASSERT_EQ(r.code, 0) << r.out;
  const auto out = lines(r.out);
  ASSERT_GE(out.size(), 10u + 27u);
  EXPECT_EQ(out[0], "cell 0 1");
  EXPECT_EQ(out[1], "cell 1 产品图");
  EXPECT_EQ(out[2], "cell 2 https://mobile.yangkeduo.com/goods.html?goods_id=77");
  EXPECT_EQ(out[3], "cell 3 ");
  EXPECT_EQ(out[4], "cell 4 " + shop.product.name);
  EXPECT_EQ(out[5], "cell 5 准备中...");
  EXPECT_EQ(out[6], "cell 6 ");
  EXPECT_EQ(out[7], "cell 7 图片");
  const std::string taskId = out[8].substr(std::string("cell 8 ").size());
  EXPECT_EQ(taskId.size(), 20u);
  EXPECT_EQ(out[9], "cell 9 77");
  // Then the list as aria2c would read it: nine entries of three CR LF lines.
  EXPECT_EQ(out[10], shop.product.mainImages[0] + "\r");
  EXPECT_EQ(out[11], " dir=Download/" + taskId + "/MainImages\r");
  EXPECT_EQ(out[12], " out=1.jpg\r");
  EXPECT_EQ(out.back(), " out=2-2.jpg\r");
  EXPECT_EQ(out.size(), 10u + 27u);
  EXPECT_EQ(shop_test::filesBelow(shop.run), before);
}

TEST(AnalyzeCommand, LivePagesAndPagesThatMakeNothing) {
  shop_test::ShopFixture shop(aria2c);
  const fs::path live = shop.scratch.path / "live.html";
  shop_test::writeFile(live, shop_test::livePage("http://127.0.0.1:9/room/a.m3u8", "晚场"));
  const Finished r = shop_test::runToEnd(cli(shop.run, {"analyze", "--kind", "live", live.string()}));
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{"cell 0 1", "cell 1 直播", "cell 2 ", "cell 3 http://127.0.0.1:9/room/a.m3u8",
                                                    "cell 4 晚场", "cell 5 下载中...", "cell 6 ", "cell 7 .m3u8",
                                                    lines(r.out)[8], "cell 9 "}));
  const fs::path product = shop.scratch.path / "pages" / "goods.html";
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"analyze", "--kind", "product", live.string()}, 1},
      {{"analyze", "--kind", "live", product.string()}, 1},
      {{"analyze", "--kind", "product", product.string(), "--url", "https://x.test/other.html"}, 1},
      {{"analyze", "--kind", "product", (shop.scratch.path / "absent.html").string()}, 1},
      {{"analyze", "--kind", "replay", product.string()}, 2},
      {{"analyze", product.string()}, 2},
      {{"analyze", "--kind", "product"}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(shop_test::runToEnd(cli(shop.run, c.args)).code, c.code) << c.args[2];
  // Markers refused before compiling: the key named, exit 1.
  std::string rules = shop_test::readFile(shop.run / "Bin" / "rules.ini");
  rules.replace(rules.find("dataStart=window.rawData="), 25, "dataStart=a?+(?#)b");
  shop_test::writeFile(shop.run / "Bin" / "rules.ini", rules);
  test_support::Child refused(cli(shop.run, {"analyze", "--kind", "product", product.string()}),
                              shop_test::cleanEnvironment(), test_support::Child::Errors::WithOutput);
  EXPECT_EQ(refused.readAll(), "fetchora-cli: 规则文件 [product] dataStart 无法使用：含有注释组“(?#”\n");
  EXPECT_EQ(refused.wait(), 1);
  fs::remove(shop.run / "Bin" / "rules.ini");
  EXPECT_EQ(shop_test::runToEnd(cli(shop.run, {"analyze", "--kind", "product", product.string()})).code, 1);
}

// The command's output up to the line that tells its port.
int readPort(test_support::Child& process, std::vector<std::string>& seen) {
  for (std::string line; !(line = process.readLine()).empty();) {
    seen.push_back(line);
    if (line.rfind("listening 127.0.0.1:", 0) == 0) return std::stoi(line.substr(20));
  }
  return 0;
}

// fetchora-cli capture KIND on the run directory, started and read up to the line that tells its
// port (0 when that line never came).
struct Capture {
  Capture(const fs::path& run, const char* kind)
      : process(shop_test::startClean(cli(run, {"capture", kind, "--port", "0"}))), port(readPort(process, seen)) {}
  std::vector<std::string> seen;  // the lines before and with the port's
  test_support::Child process;
  int port;
};

// The WeChat stand-in opens a plain page of the shop through the capture proxy on port.
Finished openPage(int port, const shop_test::Site& pages, const std::string& path) {
  return shop_test::runToEnd({"curl", "-q", "-s", "-S", "--max-time", "60", "-o", "/dev/null", "-x",
                              "127.0.0.1:" + std::to_string(port),
                              "http://127.0.0.1:" + std::to_string(pages.port()) + path});
}
void openLivePage(int port, const shop_test::Site& pages) { openPage(port, pages, "/live_room.html"); }
void openProductPage(int port, const shop_test::Site& pages) { openPage(port, pages, "/goods.html?goods_id=77"); }

// The fixture's product with only these main images and videos.
shop_test::Product productWith(shop_test::Product p, std::vector<std::string> mainImages,
                               std::vector<std::string> videos) {
  p.mainImages = std::move(mainImages);
  p.videos = std::move(videos);
  p.descVideos.clear();
  p.blocks.clear();
  return p;
}

TEST(CaptureCommand, CapturesAProductAndRunsItToItsEnd) {
  shop_test::ShopFixture shop(aria2c);
  shop_test::Site plainPages(shop.scratch.path / "pages");
  Capture capture(shop.run, "product");
  ASSERT_NE(capture.port, 0);
  const int port = capture.port;
  EXPECT_EQ(capture.seen, (std::vector<std::string>{"status 准备中，请稍侯。。。", "status 抓取初始化成功...准备抓取中...",
                                            "listening 127.0.0.1:" + std::to_string(port)}));
  const Finished client = openPage(port, plainPages, "/goods.html?goods_id=77");
  EXPECT_EQ(client.code, 0);
  const auto out = lines(capture.process.readAll());
  EXPECT_EQ(capture.process.wait(), 0);
  // The row's line comes with its ten first cells, so a script knows the task before it runs.
  const auto row = std::find(out.begin(), out.end(), "row goods 0");
  ASSERT_GE(out.end() - row, 11);
  const std::string page = "http://127.0.0.1:" + std::to_string(plainPages.port()) + "/goods.html?goods_id=77";
  const std::vector<std::string> first(row + 1, row + 11);
  ASSERT_EQ(first[8].size(), std::string("cell goods 0 8 ").size() + 20) << first[8];
  EXPECT_EQ(first, (std::vector<std::string>{"cell goods 0 0 1", "cell goods 0 1 产品图", "cell goods 0 2 " + page,
                                             "cell goods 0 3 ", "cell goods 0 4 " + shop.product.name,
                                             "cell goods 0 5 准备中...", "cell goods 0 6 ", "cell goods 0 7 图片",
                                             first[8], "cell goods 0 9 77"}));
  EXPECT_TRUE(has(out, "cell goods 0 5 下载中..."));
  EXPECT_TRUE(has(out, "cell goods 0 6 100 % (9 / 9)"));
  EXPECT_EQ(out.back(), "cell goods 0 5 下载完成");
  EXPECT_TRUE(has(out, "status 已全部下载完成, 文件保存在：" + (shop.run / "Download" / shop.product.name).string()));
  EXPECT_TRUE(shop.productFolderComplete(shop.product.name));
}

TEST(CaptureCommand, AProductWithFilesThatDoNotComeExitsOne) {
  shop_test::ShopFixture shop(aria2c);
  const std::string media = "http://127.0.0.1:" + std::to_string(shop.media->port());
  const shop_test::Product p = productWith(
      shop.product,
      {media + "/m1.jpg", media + "/absent.jpg", media + "/m2.jpg", "http://127.0.0.1:9/gone.jpg", media + "/b1.jpg"},
      {});
  shop.servePage("goods.html", shop_test::productPage(p));
  shop_test::Site plainPages(shop.scratch.path / "pages");
  Capture capture(shop.run, "product");
  ASSERT_NE(capture.port, 0);
  const int port = capture.port;
  openProductPage(port, plainPages);
  const auto out = lines(capture.process.readAll());
  EXPECT_EQ(capture.process.wait(), 1);
  EXPECT_EQ(out.back(), "cell goods 0 5 下载失败");
  EXPECT_TRUE(has(out, "cell goods 0 6 60 % (3 / 5)"));
  const fs::path folder = shop.run / "Download" / p.name;
  EXPECT_TRUE(has(out, "status 下载失败：5 个文件中有 2 个没有下载成功，第一个是：" + media +
                           "/absent.jpg（没有收到数据），其余文件保存在：" + folder.string()));
  // The three that came, byte for byte, and nothing else: no partial file, no aria2c control file.
  EXPECT_EQ(shop_test::filesBelow(folder), (std::vector<std::string>{"MainImages/1.jpg", "MainImages/3.jpg",
                                                                     "MainImages/5.jpg"}));
  const fs::path served = shop.scratch.path / "media";
  EXPECT_EQ(shop_test::readFile(folder / "MainImages/1.jpg"), shop_test::readFile(served / "m1.jpg"));
  EXPECT_EQ(shop_test::readFile(folder / "MainImages/3.jpg"), shop_test::readFile(served / "m2.jpg"));
  EXPECT_EQ(shop_test::readFile(folder / "MainImages/5.jpg"), shop_test::readFile(served / "b1.jpg"));
}

// SIGTERM while a file still comes, too slowly to end in any wait but never slowly enough for a read
// timeout: aria2c is interrupted at once, what came is kept and judged as at the end of a batch.
TEST(CaptureCommand, SigtermDuringAProductBatchEndsItWithWhatCame) {
  shop_test::ShopFixture shop(aria2c);
  const fs::path site = shop.scratch.path / "slow";
  const std::string whole = shop_test::mediaBytes(60, 30'000);
  shop_test::writeFile(site / "whole.jpg", whole);
  shop_test::writeFile(site / "slow.mp4", shop_test::mediaBytes(61, 200'000));
  shop_test::writeFile(site / "trickle", "slow.mp4\n");
  testing_support::LocalServer server(
      {"/usr/bin/python3", "-u", FETCHORA_SOURCE_DIR "/tests/download/fixtures/hls_server.py", site.string()});
  ASSERT_GT(server.port(), 0);
  const shop_test::Product p = productWith(shop.product, {server.origin() + "/whole.jpg"}, {server.origin() + "/slow.mp4"});
  shop.servePage("goods.html", shop_test::productPage(p));
  shop_test::Site plainPages(shop.scratch.path / "pages");
  Capture capture(shop.run, "product");
  ASSERT_NE(capture.port, 0);
  const int port = capture.port;
  openProductPage(port, plainPages);
  // The whole file has come (the first progress of the batch); the slow one is on its way.
  std::vector<std::string> out;
  const std::string progress = "cell goods 0 6 ";
  bool running = false;
  while (!running || out.back().size() <= progress.size() || out.back().rfind(progress, 0) != 0) {
    out.push_back(capture.process.readLine());
    ASSERT_FALSE(out.back().empty()) << "the first file never came";
    running = running || out.back() == "cell goods 0 5 下载中...";
  }
  capture.process.signal(SIGTERM);
  for (std::string line; out.back() != "cell goods 0 5 下载失败";) {
    line = capture.process.readLine();
    if (line.empty()) {
      // A second SIGTERM would be waited out as the first was.
      capture.process.signal(SIGKILL);
      FAIL() << "the batch went on after SIGTERM";
    }
    out.push_back(line);
  }
  EXPECT_EQ(capture.process.wait(), 1);
  const fs::path folder = shop.run / "Download" / p.name;
  // Said as a stop, with what was kept.
  EXPECT_TRUE(has(out, "status 已停止：2 个文件中已保存 1 个，保存在：" + folder.string()));
  EXPECT_EQ(shop_test::filesBelow(folder), std::vector<std::string>{"MainImages/1.jpg"});
  EXPECT_EQ(shop_test::readFile(folder / "MainImages/1.jpg"), whole);
}

TEST(CaptureCommand, CtrlCBeforeATaskAndUnusableSetUpsExitOne) {
  shop_test::ShopFixture shop(aria2c);
  {
    Capture capture(shop.run, "live");
    ASSERT_NE(capture.port, 0);
    capture.process.signal(SIGINT);
    capture.process.readAll();
    EXPECT_EQ(capture.process.wait(), 1);
  }
  // A port already taken (the fixture site's), then a run directory without rules.
  const Finished taken =
      shop_test::runToEnd(cli(shop.run, {"capture", "product", "--port", std::to_string(shop.media->port())}));
  EXPECT_EQ(taken.code, 1);
  EXPECT_EQ(lines(taken.out).back(), "status 抓取初始化失败，请重试，或将本机安全软件暂时关闭一下...");
  fs::remove(shop.run / "Bin" / "rules.ini");
  const Finished noRules = shop_test::runToEnd(cli(shop.run, {"capture", "product", "--port", "0"}));
  EXPECT_EQ(noRules.code, 1);
  EXPECT_EQ(lines(noRules.out).size(), 2u);
  for (const char* bad : {"capture product --bogus 1", "capture product --port x", "capture live --port 70000"}) {
    std::vector<std::string> args;
    for (std::string word : lines(std::string(bad) + "\n")) {
      for (std::size_t at; (at = word.find(' ')) != std::string::npos; word.erase(0, at + 1)) args.push_back(word.substr(0, at));
      args.push_back(word);
    }
    EXPECT_EQ(shop_test::runToEnd(cli(shop.run, args)).code, 2) << bad;
  }
}


TEST(CaptureCommand, ALivePageBecomesARecordingTask) {
  shop_test::ShopFixture shop(aria2c);
  shop.servePage("live_room.html", shop_test::livePage("http://127.0.0.1:9/room/a.flv", "晚场"));
  shop_test::Site plainPages(shop.scratch.path / "pages");
  Capture capture(shop.run, "live");
  ASSERT_NE(capture.port, 0);
  const int port = capture.port;
  openLivePage(port, plainPages);
  std::vector<std::string> out;
  for (std::string line; !(line = capture.process.readLine()).empty();) {
    out.push_back(line);
    // Ctrl+C once the task exists takes the stop button's path.
    if (line == "row live 0") capture.process.signal(SIGINT);
  }
  // The stream cannot be reached, so nothing was recorded: the task failed, and so does the command.
  EXPECT_EQ(capture.process.wait(), 1);
  EXPECT_TRUE(has(out, "row live 0"));
  EXPECT_TRUE(has(out, "cell live 0 5 下载失败"));
}

TEST(CaptureCommand, CtrlCDuringARecordingSavesItAndExitsZero) {
  shop_test::ShopFixture shop(aria2c);
  const fs::path distBin = fs::path(FETCHORA_DIST_DIR) / "Bin";
  for (const char* tool : {"ffmpeg", "Haltrec"}) fs::create_symlink(distBin / tool, shop.run / "Bin" / tool);
  // A live FLV stream in real time, made by ffmpeg, to every client that comes.
  const fs::path streams = shop.scratch.path / "streams";
  fs::create_directories(streams);
  auto server = shop_test::startClean({"/usr/bin/python3", FETCHORA_SOURCE_DIR "/tests/download/fixtures/fault_stream.py",
                                      (distBin / "ffmpeg").string(), streams.string(), "--duration", "60", "--size",
                                      "160x120", "--codec", "flv1"},
                                     false);
  const std::string portLine = server.readLine();
  ASSERT_EQ(portLine.rfind("port ", 0), 0u) << portLine;
  const std::string stream = "http://127.0.0.1:" + portLine.substr(5) + "/live.flv";
  shop.servePage("live_room.html", shop_test::livePage(stream, "晚场"));
  shop_test::Site plainPages(shop.scratch.path / "pages");
  Capture capture(shop.run, "live");
  ASSERT_NE(capture.port, 0);
  const int port = capture.port;
  openLivePage(port, plainPages);
  std::vector<std::string> out;
  bool stopped = false;
  for (std::string line; !(line = capture.process.readLine()).empty();) {
    out.push_back(line);
    // Once ffmpeg reports a second of recorded time, Ctrl+C (a stop in the first moment saves
    // nothing worth the name, and the task fails).
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (!stopped && std::sscanf(line.c_str(), "cell live 0 6 %d:%d:%lf", &hours, &minutes, &seconds) == 3 &&
        hours * 3600 + minutes * 60 + seconds >= 1.0) {
      capture.process.signal(SIGINT);
      stopped = true;
    }
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(capture.process.wait(), 0);
  EXPECT_TRUE(has(out, "cell live 0 5 下载完成"));
  EXPECT_TRUE(fs::is_regular_file(shop.run / "Download" / "晚场.mp4"));
  EXPECT_GT(fs::file_size(shop.run / "Download" / "晚场.mp4"), 0u);
}

// Running, as opposed to gone or a zombie nobody has reaped yet.
bool running(pid_t pid) {
  const std::string stat = shop_test::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// A crash while recording: kill -9 of the command leaves no ffmpeg behind, the interrupted ffmpeg
// has closed a file that plays, and the next start of a command on the run directory moves it to
// the save folder under its title.
TEST(CaptureCommand, AKilledRecordingIsClosedAndSavedAtTheNextStart) {
  shop_test::ShopFixture shop(aria2c);
  const fs::path distBin = fs::path(FETCHORA_DIST_DIR) / "Bin";
  for (const char* tool : {"ffmpeg", "Haltrec"}) fs::create_symlink(distBin / tool, shop.run / "Bin" / tool);
  const fs::path saveDir = shop.scratch.path / "saved";
  shop_test::writeFile(shop.run / "Bin" / "setting.ini", "[Setting]\npubSaveDir=" + saveDir.string() + "\n");
  auto server = shop_test::startClean({"python3", FETCHORA_SOURCE_DIR "/tests/download/fixtures/live_server.py",
                                      (distBin / "ffmpeg").string(), (shop.scratch.path / "streams").string(), "120"});
  fs::create_directories(shop.scratch.path / "streams");
  const std::string serverPort = server.readLine();
  ASSERT_FALSE(serverPort.empty());
  shop.servePage("live_room.html",
                 shop_test::livePage("http://127.0.0.1:" + serverPort + "/flv/crash-60.flv", "夜场"));
  shop_test::Site plainPages(shop.scratch.path / "pages");

  Capture capture(shop.run, "live");
  ASSERT_NE(capture.port, 0);
  const int port = capture.port;
  openLivePage(port, plainPages);
  pid_t ffmpeg = 0;
  std::string taskId;
  for (std::string line; !(line = capture.process.readLine()).empty();) {
    if (line.rfind("cell live 0 9 ", 0) == 0 && line.size() > 14) ffmpeg = std::stoi(line.substr(14));
    // Two reports of recorded time: the file holds something.
    if (line.rfind("cell live 0 6 ", 0) == 0 && line >= "cell live 0 6 00:00:01") break;
  }
  ASSERT_GT(ffmpeg, 1);
  capture.process.signal(SIGKILL);
  capture.process.wait();
  // The recording, Download/TASK.mp4.
  for (const auto& file : fs::directory_iterator(shop.run / "Download"))
    if (file.path().extension() == ".mp4") taskId = file.path().stem().string();
  ASSERT_EQ(taskId.size(), 20u);

  test_support::waitUntil([&] { return !running(ffmpeg); }, std::chrono::seconds(5));
  EXPECT_FALSE(running(ffmpeg)) << "ffmpeg outlived the killed command";
  if (running(ffmpeg)) ::kill(ffmpeg, SIGKILL);
  const fs::path left = shop.run / "Download" / (taskId + ".mp4");
  ASSERT_TRUE(fs::is_regular_file(left));
  const Finished probe = shop_test::runToEnd({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                              "stream=codec_type:format=duration", "-of", "csv=p=0", left.string()});
  EXPECT_EQ(probe.code, 0);
  EXPECT_NE(probe.out.find("video"), std::string::npos) << probe.out;

  // The next start, with nothing to capture: it tells what it recovered, then Ctrl+C.
  Capture next(shop.run, "live");
  ASSERT_NE(next.port, 0);
  next.process.signal(SIGINT);
  next.process.readAll();
  EXPECT_EQ(next.process.wait(), 1);
  EXPECT_TRUE(has(next.seen, "status 已恢复上次未完成的任务：夜场.mp4 已移到保存目录")) << next.seen.front();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_GT(fs::file_size(saveDir / "夜场.mp4"), 0u);
  EXPECT_FALSE(fs::exists(shop.run / "Bin" / "tasks.journal"));
  // A third start finds nothing left to do.
  Capture third(shop.run, "live");
  ASSERT_NE(third.port, 0);
  third.process.signal(SIGINT);
  third.process.readAll();
  third.process.wait();
  EXPECT_EQ(third.seen.front(), "status 准备中，请稍侯。。。");
}

}  // namespace
