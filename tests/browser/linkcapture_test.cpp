// Links opened in Fetchora's own browser window, through its private engine, against the local
// shop site: a product link becomes a row whose files arrive byte for byte while the desktop proxy
// stays as it was; a product, a page without a marker and a live room in a row make two rows and
// name the page in between; closing the window puts the links it had not captured back.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <csignal>
#include <unistd.h>

#include <QApplication>
#include <QNetworkProxy>
#include <QLineEdit>
#include <QPushButton>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include "browser/replaycapture.h"
#include "browser/replaywindow.h"
#include "browser/webengine.h"
#include "capture/browsertrust.h"
#include "browsersupport.h"
#include "download/childprocess.h"
#include "download/liverecorder.h"
#include "shell/singleinstance.h"
#include "tests/support/qtwait.h"
#include "tests/support/shopsite.h"
#include "util/plainfrontend.h"
#include "util/startupchecks.h"

namespace {

namespace fs = std::filesystem;

const fs::path distBin = fs::path(FETCHORA_DIST_DIR) / "Bin";

// GNOME's proxy mode in the scratch keyfile store of this test.
QString desktopProxyMode() {
  // The child inherits XDG_CONFIG_HOME and the keyfile backend set in initTestCase, so it reads
  // the scratch store and not the user's desktop. The result is empty when the tool prints nothing
  // in time.
  QProcess gsettings;
  gsettings.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"),
                                                QStringLiteral("mode")});
  gsettings.waitForFinished(10000);
  return QString::fromUtf8(gsettings.readAllStandardOutput()).trimmed();
}

// Whether anything listens on 127.0.0.1:port.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The attempt itself is the test: on the loopback address a port without a listener refuses at
  // once, so no timeout is needed.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The live streams of tests/download/fixtures/live_server.py, with the ffmpeg makers it starts in
// its process group, which ends with it.
struct LiveServer {
  // Starts the server, takes its port from the first line it prints, then leaves the rest of its
  // output to the drain thread. Nothing else may read from process after that.
  explicit LiveServer(const fs::path& work) {
    fs::create_directories(work);
    download::ChildProcess::Options options;
    options.ownProcessGroup = true;
    process.start({"/usr/bin/python3", FETCHORA_SOURCE_DIR "/tests/download/fixtures/live_server.py",
                   (distBin / "ffmpeg").string(), work.string(), "120"},
                  options);
    std::string out;
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Output can arrive in pieces, so it is gathered until a line break, the ten-second limit or
    // the end of the stream. If no number came, port becomes 0, which initTestCase checks for.
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < due)
      if (process.read(out, std::chrono::milliseconds(100)) == download::ChildProcess::Read::Closed) break;
    port = std::atoi(out.substr(0, out.find('\n')).c_str());
    // Keeps emptying the pipe for as long as the server lives; a full pipe would block the server
    // in a write and stall its streams. What is read is thrown away.
    drain = std::thread([this] {
      std::string rest;
      while (process.read(rest, std::chrono::milliseconds(200)) != download::ChildProcess::Read::Closed) rest.clear();
    });
  }
  // The order matters: the signal ends the whole group and with it the output, the closed output
  // ends the drain thread, and only then can the join return and the exit be collected. The
  // negative pid addresses the group, and the check keeps a child that never started from turning
  // it into another target.
  ~LiveServer() {
    if (process.pid() > 0) ::kill(-process.pid(), SIGTERM);
    drain.join();
    process.waitForExit(std::chrono::seconds(10));
  }
  download::ChildProcess process;
  std::thread drain;
  int port = 0;
};

// The trust probe: a browser with no certificate handler of its own, through the proxy on argv[2],
// loading argv[3]. Exit 0 when the page loaded, 3 when it did not.
int trustProbe(int argc, char** argv) {
  std::vector<std::string> storage;
  // Passes on just the program name and the probe switch, so the port and the page address never
  // reach QApplication as arguments.
  std::vector<char*> args = browser_test::browserArguments(2, argv, storage);
  // QApplication keeps a reference to this count, so it has to live as long as app does.
  int count = static_cast<int>(args.size()) - 1;
  browser::prepareWebEngine();
  QApplication app(count, args.data());
  (void)argc;
  // The browser's own resolver is told to find no names, so shop.test can be reached through this
  // proxy alone. The probe's result therefore depends on the certificate the proxy presents.
  QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                                   static_cast<quint16>(std::atoi(argv[2]))));
  QWebEngineView view;
  QSignalSpy finished(&view, &QWebEngineView::loadFinished);
  view.load(QUrl(QString::fromLocal8Bit(argv[3])));
  // The title is compared too, so that some other page that loads without error does not count as
  // success.
  const bool loaded = browser_test::waitForLoad(finished) && view.title() == QStringLiteral("plain");
  return loaded ? 0 : 3;
}

}  // namespace

// The cases run in the order they are declared and share one frontend, whose task lists and status
// texts keep growing. Later cases build on earlier rows: the second expects its product at index
// 1, and the shop page case needs product 83 listed already. A new case that adds rows therefore
// has to be placed with care. Each case ends with the browser window closed, while the capture
// object and recorder live through the whole run.
class LinkCaptureTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() {
    QVERIFY(config_.isValid());
    // Set before anything reads settings, and inherited by the gsettings child, so both this
    // process and that one stay within the scratch directory.
    qputenv("XDG_CONFIG_HOME", config_.path().toLocal8Bit());
    qputenv("GSETTINGS_BACKEND", "keyfile");
    shop_ = std::make_unique<shop_test::ShopFixture>(distBin / "aria2c");
    browser_test::keepOutOfHome(shop_->scratch.path);
    const fs::path& run = shop_->run;
    for (const char* tool : {"ffmpeg", "ffprobe", "Haltrec"}) fs::create_symlink(distBin / tool, run / "Bin" / tool);
    // The window's home page is the shop's, so that it asks no other name.
    std::string rules = shop_test::readFile(run / "Bin" / "rules.ini");
    const std::string home = "homePage=https://mobile.yangkeduo.com/";
    // The rules must hold exactly this line: if find came back with npos, replace would throw and
    // the set-up would stop here.
    rules.replace(rules.find(home), home.size(), "homePage=" + page("plain.html?home="));
    shop_test::writeFile(run / "Bin" / "rules.ini", rules);
    shop_->servePage("plain.html", "<html><head><title>plain</title></head><body>nothing here</body></html>");
    live_ = std::make_unique<LiveServer>(shop_->scratch.path / "streams");
    QVERIFY(live_->port > 0);
    // The page names a stream on the local live server, so the recording later in the test runs
    // over a real connection. Its title becomes the row's name and the name of the saved file.
    shop_->servePage("live_room.html", shop_test::livePage("http://127.0.0.1:" + std::to_string(live_->port) +
                                                           "/flv/room-60.flv", "店铺直播"));
    shop_test::Product second = shop_->product;
    second.id = "78";
    second.name = "保温杯 第二款";
    shop_->servePage("second/goods.html", shop_test::productPage(second));
    // Products 83 to 89 for 抓取本页 and 抓取本页全部商品, each in a folder of its own.
    for (int id = 83; id <= 90; ++id) {
      shop_test::Product more = shop_->product;
      more.id = std::to_string(id);
      more.name = "商品" + more.id;
      shop_->servePage("p" + more.id + "/goods.html", shop_test::productPage(more));
    }
    shop_->servePage("home.html", "<html><head><title>home</title></head><body>"
                                  "<a id='p83' href='/p83/goods.html?goods_id=83'>83</a></body></html>");
    // A page whose script changes the address shown to a product's without loading it.
    shop_->servePage("script.html", "<html><head><title>script</title></head><body><script>"
                                    "history.pushState({}, '', '/p86/goods.html?goods_id=86');</script></body></html>");
    // Covers the ways a link can be written: 83 is listed by an earlier case, 87 appears twice and
    // differs just by its fragment, 88 is relative, 89 is absolute, and the last three are no
    // product pages. What should remain is 87, 88 and 89.
    shop_->servePage("shop.html",
                     "<html><head><title>shop</title></head><body>"
                     "<a href='/p83/goods.html?goods_id=83'>listed</a>"
                     "<a href='/p87/goods.html?goods_id=87'>87</a><a href='/p87/goods.html?goods_id=87#top'>87 again</a>"
                     "<a href='p88/goods.html?goods_id=88'>88</a>"
                     "<a href='https://shop.test:" + std::to_string(shop_->pages->port()) + "/p89/goods.html?goods_id=89'>89</a>"
                     "<a href='/plain.html?s=1'>plain</a><a href='/home.html'>home</a>"
                     "<a href='javascript:void(0)'>script</a></body></html>");

    util::ensureDownloadFolder(run.string());
    fs::create_directories(run / "Saved");
    frontend_ = std::make_unique<util::PlainFrontend>(run.string());
    frontend_->settings().setSaveDir((run / "Saved").string());
    // The run directory becomes the working directory for the cases; the old one is kept so that
    // cleanupTestCase can go back to it.
    previous_ = fs::current_path();
    fs::current_path(run);
    main_ = std::make_unique<QWidget>();
    main_->resize(812, 545);
    main_->move(300, 120);
    main_->show();
    recorder_ = std::make_unique<download::LiveRecorder>(*frontend_);
    // Gets references to the frontend and the main window and a bare pointer to the recorder, so
    // it is made last and released first.
    capture_ = std::make_unique<browser::ReplayCapture>(*frontend_, *main_, shop_->testConfig(), recorder_.get());
  }

  // Releases in the reverse order of use: the capture goes before the recorder, window and
  // frontend it was given. The working directory leaves the run folder before the fixture that
  // holds that folder goes.
  void cleanupTestCase() {
    capture_.reset();
    recorder_.reset();
    main_.reset();
    frontend_.reset();
    fs::current_path(previous_);
    live_.reset();
    shop_.reset();
  }

  void cleanup() {
    if (capture_->window()) capture_->window()->close();
    // The window may go away only after the event loop has run, so its absence is waited for; the
    // next case then starts with no window.
    QTRY_VERIFY(!capture_->window());
  }

  void aProductLinkBecomesARowWithoutTheDesktopProxy() {
    const QString modeBefore = desktopProxyMode();
    // Made before openLinks, so that a signal sent early is not missed.
    QSignalSpy done(capture_.get(), &browser::ReplayCapture::linksDone);
    capture_->openLinks({shop_->pageUrl()}, 0);
    QVERIFY(capture_->window());
    QVERIFY(done.wait(browser_test::loadLimitMs));
    util::MemoryTaskList& goods = frontend_->memoryList(util::ListKind::Goods);
    QCOMPARE(goods.rowCount(), 1);
    QCOMPARE(goods.cell(0, util::column::kind), std::string("产品图"));
    QCOMPARE(goods.cell(0, util::column::page), shop_->pageUrl());
    // linksDone says that the pages have been dealt with, not that the files are there, so the end
    // of the download is waited for separately.
    QVERIFY(waitForEnd(util::ListKind::Goods, 1));
    QCOMPARE(goods.cell(0, util::column::state), util::stateText(util::TaskState::Done));
    QVERIFY(shop_->productFolderComplete("保温杯 500ml"));
    // Neither the desktop's proxy nor the system-wide engine's port was ever taken.
    QCOMPARE(desktopProxyMode(), modeBefore);
    QVERIFY(!listening(7768));
    const std::vector<std::string> texts = frontend_->statusTexts();
    QVERIFY(std::find(texts.begin(), texts.end(), "正在打开链接 1 / 1") != texts.end());
  }

  void aProductAPagewithoutAMarkerAndALiveRoom() {
    const std::string product = "https://shop.test:" + std::to_string(shop_->pages->port()) + "/second/goods.html?goods_id=78";
    const std::string plain = page("plain.html?x=1");
    const std::string live = page("live_room.html?room=5");
    // Status texts pile up over all cases; remembering the count lets this case look at its own
    // texts alone.
    const std::size_t before = frontend_->statusTexts().size();
    QSignalSpy done(capture_.get(), &browser::ReplayCapture::linksDone);
    capture_->openLinks({product, plain, live}, 0);
    // Three links in a row, so three times the limit of one load.
    QVERIFY(done.wait(3 * browser_test::loadLimitMs));

    util::MemoryTaskList& goods = frontend_->memoryList(util::ListKind::Goods);
    util::MemoryTaskList& lives = frontend_->memoryList(util::ListKind::Live);
    // One row is from the case before, so the new product is at index 1.
    QCOMPARE(goods.rowCount(), 2);
    QCOMPARE(goods.cell(1, util::column::productId), std::string("78"));
    QCOMPARE(lives.rowCount(), 1);
    QCOMPARE(lives.cell(0, util::column::page), live);
    QCOMPARE(lives.cell(0, util::column::name), std::string("店铺直播"));
    QVERIFY(waitForEnd(util::ListKind::Goods, 2));
    QCOMPARE(goods.cell(1, util::column::state), util::stateText(util::TaskState::Done));

    // The queue's texts, in order, with the page that gave nothing named when it came and again
    // once the queue has run out.
    const std::vector<std::string> all = frontend_->statusTexts();
    std::vector<std::string> texts(all.begin() + static_cast<long>(before), all.end());
    const std::vector<std::string> wanted = {"正在打开链接 1 / 3", "正在打开链接 2 / 3", "没有抓到页面数据：" + plain,
                                             "正在打开链接 3 / 3", "没有抓到页面数据：" + plain};
    // The search goes on from the last match, which proves the order. The match itself is looked
    // at again, which does no harm because neighbouring texts differ. The text about the plain
    // page is wanted on both sides of 3 / 3, so it has to occur twice.
    auto at = texts.begin();
    for (const std::string& text : wanted) {
      at = std::find(at, texts.end(), text);
      QVERIFY2(at != texts.end(), text.c_str());
    }

    // The live room records until it is stopped, then ends saved, with a file that plays.
    QTRY_VERIFY_WITH_TIMEOUT(!lives.cell(0, util::column::pid).empty(), browser_test::loadLimitMs);
    QCOMPARE(lives.cell(0, util::column::state), util::stateText(util::TaskState::Downloading));
    const std::string taskId = lives.cell(0, util::column::taskId);
    // Stopping at once could leave nothing worth saving, so the recording first has to pass 20,000
    // bytes.
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(shop_->run / "Download" / (taskId + ".mp4")) &&
                                 fs::file_size(shop_->run / "Download" / (taskId + ".mp4")) > 20'000,
                             browser_test::loadLimitMs);
    // A live recording has no end of its own within the test; the task counts as ended only after
    // this call.
    recorder_->stopRecording(taskId);
    QVERIFY(waitForEnd(util::ListKind::Live, 1));
    QCOMPARE(lives.cell(0, util::column::state), util::stateText(util::TaskState::Done));
    QVERIFY(fs::exists(shop_->run / "Saved" / "店铺直播.mp4"));
  }

  // A link whose server refuses, or that has no page of that name, is named with its reason and
  // the queue goes on.
  void aLinkThatDoesNotLoadIsNamedAndSkipped() {
    // No server listens on this port. The browser talks to the engine and not to the site, so the
    // failure reaches it as an HTTP 502 answer, while the missing page gets the site's own 404.
    const std::string refused = "https://shop.test:" + std::to_string(engine_test::closedLocalPort()) + "/goods.html?goods_id=1";
    const std::string missing = page("missing/goods.html?goods_id=2");
    const std::size_t before = frontend_->statusTexts().size();
    QSignalSpy done(capture_.get(), &browser::ReplayCapture::linksDone);
    // The third link does load: its 3 / 3 text shows that two failures in a row did not stop the
    // queue.
    capture_->openLinks({refused, missing, page("plain.html?z=1")}, 0);
    QVERIFY(done.wait(3 * browser_test::loadLimitMs));
    const std::vector<std::string> all = frontend_->statusTexts();
    std::vector<std::string> texts(all.begin() + static_cast<long>(before), all.end());
    QVERIFY(std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return text == "打不开链接：" + refused + "（HTTP 502）"; }));
    QVERIFY(std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return text == "打不开链接：" + missing + "（HTTP 404）"; }));
    QVERIFY(std::find(texts.begin(), texts.end(), "正在打开链接 3 / 3") != texts.end());
  }

  // 抓取本页 on a product page reached by browsing: browsing captures nothing, the button captures
  // what is shown. On a page whose script changed the address, the page is loaded again first.
  void capturePageTakesThePageShown() {
    // Waits for the home page first, since its load could otherwise cut off or be mistaken for the
    // one the case starts.
    QVERIFY(browser_test::openAndSettle(*capture_));
    browser::ReplayWindow* window = capture_->window();
    QWebEngineView* web = window->web();
    auto* capturePage = window->findChild<QPushButton*>(QStringLiteral("btnCapturePage"));
    QVERIFY(capturePage);
    QCOMPARE(capturePage->text(), QStringLiteral("抓取本页"));
    util::MemoryTaskList& goods = frontend_->memoryList(util::ListKind::Goods);
    const int rows = goods.rowCount();
    QVERIFY(browser_test::load(web, QString::fromStdString(page("home.html"))));
    // Made after home.html has loaded, so the one signal it records belongs to the click that
    // follows.
    QSignalSpy finished(web, &QWebEngineView::loadFinished);
    web->page()->runJavaScript(QStringLiteral("document.getElementById('p83').click()"));
    QVERIFY(browser_test::waitForLoad(finished));
    const std::string product = page("p83/goods.html?goods_id=83");
    QCOMPARE(web->url().toString().toStdString(), product);
    auto* address = window->findChild<QLineEdit*>(QStringLiteral("txtAddress"));
    QVERIFY(address);
    QCOMPARE(address->text().toStdString(), product);
    // The product page has loaded completely by now, so an unchanged count shows that browsing
    // alone adds no row.
    QCOMPARE(goods.rowCount(), rows);
    QTest::mouseClick(capturePage, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(goods.rowCount(), rows + 1, browser_test::loadLimitMs);
    QCOMPARE(goods.cell(rows, util::column::page), product);
    QCOMPARE(goods.cell(rows, util::column::productId), std::string("83"));
    QVERIFY(waitForEnd(util::ListKind::Goods, rows + 1));
    QCOMPARE(goods.cell(rows, util::column::state), util::stateText(util::TaskState::Done));
    QVERIFY(shop_->productFolderComplete("商品83"));
    // Again: a duplicate, named.
    QTest::mouseClick(capturePage, Qt::LeftButton);
    // Compared without a wait: the duplicate has to be recognised within the click itself, before
    // any page is loaded.
    QCOMPARE(frontend_->statusText(), "已在任务列表中：" + product);
    QCOMPARE(goods.rowCount(), rows + 1);

    // The address typed into 地址 loads; the page's script then shows a product's address.
    QSignalSpy typed(web, &QWebEngineView::loadFinished);
    address->setText(QString::fromStdString(page("script.html")));
    QTest::keyClick(address, Qt::Key_Return);
    QVERIFY(browser_test::waitForLoad(typed));
    // history.pushState causes no load of its own, so loadFinished cannot tell when the new
    // address is shown; the address is polled instead.
    QTRY_COMPARE_WITH_TIMEOUT(web->url().toString().toStdString(), page("p86/goods.html?goods_id=86"),
                              browser_test::loadLimitMs);
    QSignalSpy done(capture_.get(), &browser::ReplayCapture::linksDone);
    QTest::mouseClick(capturePage, Qt::LeftButton);
    QVERIFY(done.wait(browser_test::loadLimitMs));
    QCOMPARE(goods.rowCount(), rows + 2);
    QCOMPARE(goods.cell(rows + 1, util::column::productId), std::string("86"));
    // The page with the script is titled script, so this title shows that the product page itself
    // was loaded, not just its address shown.
    QCOMPARE(web->title(), QStringLiteral("goods"));
  }

  // 抓取本页全部商品 on a shop's page: its three products not yet listed (one linked twice) become
  // three rows, one after another; the listed one and the other pages are left out.
  void captureProductsTakesEveryProductLinkOnce() {
    QVERIFY(browser_test::openAndSettle(*capture_));
    browser::ReplayWindow* window = capture_->window();
    QVERIFY(browser_test::load(window->web(), QString::fromStdString(page("shop.html"))));
    util::MemoryTaskList& goods = frontend_->memoryList(util::ListKind::Goods);
    const int rows = goods.rowCount();
    // Needs product 83 from the case before. Run on its own, this case stops here, as 83 would
    // otherwise be captured as well and the counts below would be off by one.
    QVERIFY2(rows > 0 && goods.cell(0, util::column::productId) != "", "the earlier cases listed products");
    auto* button = window->findChild<QPushButton*>(QStringLiteral("btnCaptureProducts"));
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("抓取本页全部商品"));
    QSignalSpy done(capture_.get(), &browser::ReplayCapture::linksDone);
    const std::size_t before = frontend_->statusTexts().size();
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(done.wait(3 * browser_test::loadLimitMs));
    QCOMPARE(goods.rowCount(), rows + 3);
    // The rows follow the order of the links on the page: 87, 88, then 89.
    for (int i = 0; i < 3; ++i)
      QCOMPARE(goods.cell(rows + i, util::column::productId), std::to_string(87 + i));
    QVERIFY(waitForEnd(util::ListKind::Goods, rows + 3));
    for (int i = 0; i < 3; ++i) QCOMPARE(goods.cell(rows + i, util::column::state), util::stateText(util::TaskState::Done));
    const std::vector<std::string> all = frontend_->statusTexts();
    QVERIFY(std::find(all.begin() + static_cast<long>(before), all.end(), "正在打开链接 3 / 3") != all.end());
    // Had the listed product or the repeated link been queued too, the total would have been 4
    // instead of 3.
    QVERIFY(std::find(all.begin() + static_cast<long>(before), all.end(), "正在打开链接 4 / 4") == all.end());
  }

  // fetchora LINK while a window holds the run directory: the second start hands its links over and
  // exits 0, and the link becomes a row of the running one. A "link" that holds a line break is
  // never handed over.
  void aLaterStartHandsItsLinksOver() {
    const fs::path program = shop_->scratch.path / "program";
    // A hard link, so that the program's path stays in this folder even when symbolic links are
    // resolved. It requires the scratch directory and the built program to be on the same file
    // system; otherwise this throws.
    fs::create_directories(program);
    // Without Bin/ beside it the program takes the run directory of XDG_DATA_HOME, as installed.
    fs::create_hard_link(fs::path(FETCHORA_DIST_DIR) / "fetchora", program / "fetchora");
    const fs::path data = shop_->scratch.path / "xdg-data";
    // Takes the folder that the second start will work out from its XDG_DATA_HOME, so that it
    // finds the place already held.
    shell::SingleInstance holder((data / "fetchora").string());
    QVERIFY(holder.holder());
    std::vector<std::vector<std::string>> handed;
    holder.listen([&](const std::vector<std::string>& links) {
      handed.push_back(links);
      capture_->openLinks(links, 0);
    });
    const std::string product = page("p90/goods.html?goods_id=90");
    util::MemoryTaskList& goods = frontend_->memoryList(util::ListKind::Goods);
    const int rows = goods.rowCount();
    // Made before the second start, because the handed link is opened while this case is still
    // waiting for that process to exit.
    QSignalSpy done(capture_.get(), &browser::ReplayCapture::linksDone);

    QProcess second;
    second.setProgram(QString::fromStdString((program / "fetchora").string()));
    // One good link and one argument with a line break in it; the comparison of handed below
    // expects the first alone.
    second.setArguments({QString::fromStdString(product), QStringLiteral("https://shop.test/a\nlink file:///etc/passwd")});
    // Built from nothing instead of from this process's environment, so the child sees these five
    // variables and no settings of the test run.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), QString::fromStdString(shop_->scratch.path.string()));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(data.string()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    second.setProcessEnvironment(env);
    QSignalSpy ended(&second, &QProcess::finished);
    second.start();
    // Waits through the event loop, so that this process can answer the hand-over meanwhile;
    // QProcess::waitForFinished would not process its events.
    QVERIFY(ended.wait(browser_test::loadLimitMs));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardError(), QByteArray());
    QCOMPARE(handed, (std::vector<std::vector<std::string>>{{product}}));

    QVERIFY(done.wait(browser_test::loadLimitMs));
    QCOMPARE(goods.rowCount(), rows + 1);
    QCOMPARE(goods.cell(rows, util::column::productId), std::string("90"));
    QVERIFY(waitForEnd(util::ListKind::Goods, rows + 1));
    QCOMPARE(goods.cell(rows, util::column::state), util::stateText(util::TaskState::Done));
    // The callback refers to the local list handed, so listening has to end before this case
    // returns.
    holder.stopListening();
  }

  // A fresh browser process that reads the home's NSS store, through a system-wide engine: the
  // engine's leaf is refused until the root is trusted there, and accepted after.
  void aBrowserOfTheHomeAcceptsTheEngineOnlyAfterTheTrust() {
    const fs::path home = shop_->scratch.path / "probe-home";
    fs::create_directories(home);
    const fs::path bin = shop_->scratch.path / "system-engine" / "Bin";
    QVERIFY(engine::prepareEngine(bin).filesWritten);
    engine::Engine system(bin, shop_->testConfig());
    system.setDecryption(true);
    engine::StartOptions options;
    // Decryption is limited to the test host; without it the site's own certificate would pass
    // through and the probe would say nothing about the engine's root.
    options.decryptHost = [](std::string_view host) { return host == "shop.test"; };
    // Port 0 lets the system choose a free one, which the probe then gets from port().
    QVERIFY(system.start(0, [](const engine::Exchange&) {}, options));
    const auto probe = [&] {
      // Starts this same test program in its probe mode. HOME and both XDG folders lead into the
      // scratch home, so the probe reads the store changed below and not the user's.
      return engine_test::run({QCoreApplication::applicationFilePath().toStdString(), "--trust-probe",
                               std::to_string(system.port()), page("plain.html?probe=1")},
                              {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CONFIG_HOME=" + (home / "config").string()})
          .code;
    };
    QCOMPARE(probe(), 3);
    const auto stores = capture::setRootTrust(home.string(), (bin / "fetchora-root.crt").string(), true);
    QVERIFY(capture::allAsAsked(stores));
    QCOMPARE(probe(), 0);
    // Takes the trust back and probes again: the refusal shows that the acceptance came from the
    // store and from nothing else.
    QVERIFY(capture::allAsAsked(capture::setRootTrust(home.string(), (bin / "fetchora-root.crt").string(), false)));
    QCOMPARE(probe(), 3);
    system.stop();
  }

  void closingTheWindowPutsTheLinksBack() {
    QSignalSpy returned(capture_.get(), &browser::ReplayCapture::linksReturned);
    const std::vector<std::string> links = {page("live_room.html?room=6"), page("plain.html?y=1"), page("plain.html?y=2")};
    // The two calls carry different numbers, 2 and 0, so that the signals can be told apart: each
    // batch comes back on its own with the number it was given.
    capture_->openLinks({links[0]}, 2);
    capture_->openLinks({links[1], links[2]}, 0);
    // Three links were given but two are waiting, since the first is already being opened. It
    // still comes back on closing, because its page was not captured.
    QCOMPARE(capture_->linksWaiting(), 2u);
    // No event loop has run since openLinks, so no page can have loaded yet. The signals are
    // counted right after, so they have to be sent during close.
    capture_->window()->close();
    QCOMPARE(returned.size(), 2);
    QCOMPARE(returned[0][0].toInt(), 2);
    QCOMPARE(returned[0][1].toStringList(), QStringList{QString::fromStdString(links[0])});
    QCOMPARE(returned[1][0].toInt(), 0);
    QCOMPARE(returned[1][1].toStringList(),
             (QStringList{QString::fromStdString(links[1]), QString::fromStdString(links[2])}));
    QCOMPARE(capture_->linksWaiting(), 0u);
    // The first link is a live room, so a capture that slipped through would show up as a second
    // row here.
    QCOMPARE(frontend_->memoryList(util::ListKind::Live).rowCount(), lastLiveRows_);
  }

private:
  std::string page(const std::string& path) const {
    return "https://shop.test:" + std::to_string(shop_->pages->port()) + "/" + path;
  }
  // Waits (bounded) until count tasks of list have ended.
  bool waitForEnd(util::ListKind list, int count) {
    // Keeps the event loop running while it waits, as downloads report through it. Ended tasks
    // pile up over all cases, so count is the total for the list and not the number added by one
    // case: after rows earlier ones and one new one, callers ask for rows + 1.
    return test_support::waitPumping(
        [&] {
          const auto ended = frontend_->endedTasks();
          return std::count_if(ended.begin(), ended.end(), [&](const auto& task) { return task.list == list; }) >= count;
        },
        std::chrono::seconds(60));
  }

  QTemporaryDir config_;
  std::unique_ptr<shop_test::ShopFixture> shop_;
  std::unique_ptr<LiveServer> live_;
  fs::path previous_;
  std::unique_ptr<util::PlainFrontend> frontend_;
  std::unique_ptr<QWidget> main_;
  std::unique_ptr<download::LiveRecorder> recorder_;
  std::unique_ptr<browser::ReplayCapture> capture_;
  // The one live row of the whole run, left by the case with the live room.
  int lastLiveRows_ = 1;
};

int main(int argc, char** argv) {
  // Decided before any QApplication exists, since the probe makes its own and a process can have
  // just one.
  if (argc == 4 && std::strcmp(argv[1], "--trust-probe") == 0) return trustProbe(argc, argv);
  std::vector<std::string> storage;
  std::vector<char*> args = browser_test::browserArguments(argc, argv, storage);
  int count = static_cast<int>(args.size()) - 1;
  browser::prepareWebEngine();
  QApplication app(count, args.data());
  LinkCaptureTest test;
  // Gets the original arguments: the test runner would reject the browser switches added to args
  // as unknown options.
  return QTest::qExec(&test, argc, argv);
}

#include "linkcapture_test.moc"
