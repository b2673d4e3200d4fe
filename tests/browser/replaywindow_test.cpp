// The replay capture window on the real browser engine, through its private capture engine, against
// a local HTTPS replay site: rows from pages and from a script's request, the certificates it
// accepts, cookies that outlast the window and the program, btnHome, btnBack and the placement.
// It gets what the program gives it: the core's frontend (here the plain one) and a window to open
// beside (here a plain one of the main window's size).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <QAccessible>
#include <QApplication>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <QtTest>

#include "browser/replaycapture.h"
#include "browser/replaywindow.h"
#include "browser/webengine.h"
#include "browsersupport.h"
#include "tests/support/qtwait.h"
#include "util/plainfrontend.h"
#include "util/startupchecks.h"
#include "util/taskrecord.h"

namespace {

namespace fs = std::filesystem;

using namespace browser_test;

// The program's frontend as the window program has it at start: its run directory's Download/
// is there.
std::unique_ptr<util::PlainFrontend> startFrontend(const QString& runDir) {
  util::ensureDownloadFolder(runDir.toStdString());
  return std::make_unique<util::PlainFrontend>(runDir.toStdString());
}

// The main window's place: a window of its design size that the replay window opens beside.
std::unique_ptr<QWidget> mainWindowStandIn() {
  auto window = std::make_unique<QWidget>();
  window->setWindowTitle(QStringLiteral("Fetchora"));
  window->resize(812, 545);
  return window;
}

QString runScript(QWebEngineView* web, const QString& script) {
  QString result;
  bool done = false;
  web->page()->runJavaScript(script, [&](const QVariant& value) {
    result = value.toString();
    done = true;
  });
  if (!test_support::waitPumping([&] { return done; }, std::chrono::milliseconds(loadLimitMs))) return QStringLiteral("(no answer)");
  return result;
}

// One program of the cookie test: opens the window, loads what step asks and prints the cookie page's
// title; "first" also sets the cookie and closes and reopens the window in between.
int cookieStep(char** argv) {
  const QString runDir = QString::fromLocal8Bit(argv[2]);
  const QString site = QStringLiteral("https://shop.test:%1").arg(QString::fromLocal8Bit(argv[3]));
  const std::string caPem = engine_test::readFile(argv[4]);
  const bool first = std::strcmp(argv[5], "first") == 0;
  std::vector<std::string> storage;
  std::vector<char*> args = browserArguments(2, argv, storage);
  int count = static_cast<int>(args.size()) - 1;
  browser::prepareWebEngine();
  QApplication app(count, args.data());
  const auto frontend = startFrontend(runDir);
  const auto main = mainWindowStandIn();
  browser::ReplayCapture capture(*frontend, *main, engineConfig(caPem));
  if (!openAndSettle(capture)) return 4;
  if (first) {
    if (!load(capture.window()->web(), site + QStringLiteral("/setcookie"))) return 6;
    capture.window()->close();
    if (!openAndSettle(capture)) return 7;
  }
  if (!load(capture.window()->web(), site + QStringLiteral("/showcookie"))) return 5;
  std::printf("%s\n", qPrintable(capture.window()->web()->title()));
  return 0;
}

}  // namespace

class ReplayWindowTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() {
    keepOutOfHome(dir_.path);
    site_ = std::make_unique<ReplaySite>(dir_.path);
    port_ = site_->port;
    makeRunDir(dir_.path / "app", port_);
    frontend_ = startFrontend(QString::fromStdString((dir_.path / "app").string()));
    main_ = mainWindowStandIn();
    main_->move(300, 120);
    main_->show();
    capture_ = std::make_unique<browser::ReplayCapture>(*frontend_, *main_, site_->engineConfig());
  }

  void cleanupTestCase() {
    capture_.reset();
    main_.reset();
    frontend_.reset();
  }

  void cleanup() {
    if (capture_->window()) capture_->window()->close();
    QTRY_VERIFY(!capture_->window());
  }

  void placementAndOneWindowAtATime() {
    const QPoint before = main_->pos();
    clickOpenWeb();
    QTRY_COMPARE(QString::fromStdString(frontend_->statusText()), QStringLiteral("准备中，请稍侯。。。"));
    browser::ReplayWindow* window = capture_->window();
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("拼多多回放视频抓取"));
    QVERIFY(!window->testAttribute(Qt::WA_QuitOnClose));
    QVERIFY(capture_->engineRunning());
    const int width = window->frameGeometry().width();
    QCOMPARE(width % 2, 0);
    QCOMPARE(main_->pos(), QPoint(before.x() - width / 2, before.y()));
    QCOMPARE(window->pos(), QPoint(main_->x() + main_->frameGeometry().width(), main_->y()));
    QCOMPARE(window->web()->geometry(), QRect(8, 24, 256, 488));

    // Open again: no second window, nothing moves.
    const QPoint placed = main_->pos();
    clickOpenWeb();
    QCOMPARE(replayWindows(), 1);
    QCOMPARE(capture_->window(), window);
    QCOMPARE(main_->pos(), placed);

    window->close();
    QCOMPARE(main_->pos(), before);
    QVERIFY(!capture_->engineRunning());
    QTRY_VERIFY(!capture_->window());
    QCOMPARE(replayWindows(), 0);

    // The button works again after a close, and the engine keeps its port for the browser.
    const std::uint16_t port = capture_->enginePort();
    clickOpenWeb();
    QVERIFY(capture_->window());
    QVERIFY(capture_->engineRunning());
    QCOMPARE(capture_->enginePort(), port);
    QSignalSpy finished(capture_->window()->web(), &QWebEngineView::loadFinished);
    QVERIFY(waitForLoad(finished));
    QCOMPARE(capture_->window()->web()->title(), QStringLiteral("home"));
  }

  // Near the screen's edges both windows stay inside its free area: the main window moves aside only
  // as far as it can, and the replay window overlaps it rather than leave the screen. Closing puts
  // the main window back where it was.
  void placementStaysOnTheScreen_data() {
    QTest::addColumn<int>("mainX");
    QTest::newRow("left edge") << 0;
    QTest::newRow("near the left edge") << 50;
    QTest::newRow("right edge") << -1;
  }
  void placementStaysOnTheScreen() {
    QFETCH(int, mainX);
    const QRect area = main_->screen()->availableGeometry();
    QVERIFY2(area.width() >= 2 * main_->frameGeometry().width(), "the test's screen is too small");
    if (mainX < 0) mainX = area.right() + 1 - main_->frameGeometry().width();
    const QPoint before(mainX, area.top() + 120);
    main_->move(before);
    QCOMPARE(main_->pos(), before);
    clickOpenWeb();
    browser::ReplayWindow* window = capture_->window();
    QVERIFY(window);
    const int width = window->frameGeometry().width();
    QVERIFY2(area.contains(main_->frameGeometry()), qPrintable(QStringLiteral("main window at %1").arg(main_->x())));
    QVERIFY2(area.contains(window->frameGeometry()), qPrintable(QStringLiteral("replay window at %1").arg(window->x())));
    QCOMPARE(main_->pos(), QPoint(std::max(area.left(), before.x() - width / 2), before.y()));
    QCOMPARE(window->pos(),
             QPoint(std::min(main_->x() + main_->frameGeometry().width(), area.right() + 1 - width), main_->y()));
    window->close();
    QCOMPARE(main_->pos(), before);
    QTRY_VERIFY(!capture_->window());
    main_->move(300, 120);
  }

  void controlsAreNamedForScreenReaders() {
    clickOpenWeb();
    browser::ReplayWindow* window = capture_->window();
    const struct {
      const char* name;
      QString text;
    } buttons[] = {{"btnBack", QStringLiteral("< 返回")}, {"btnHome", QStringLiteral("首页")}};
    for (const auto& b : buttons) {
      auto* button = window->findChild<QPushButton*>(QString::fromLatin1(b.name));
      QVERIFY2(button, b.name);
      QCOMPARE(button->text(), b.text);
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
      QVERIFY(accessible);
      QCOMPARE(accessible->role(), QAccessible::Button);
      QVERIFY(!accessible->text(QAccessible::Name).isEmpty());
    }
    QAccessibleInterface* web = QAccessible::queryAccessibleInterface(window->web());
    QVERIFY(web);
    QVERIFY(!web->text(QAccessible::Name).isEmpty());
    QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(window);
    QVERIFY(!frame->text(QAccessible::Name).isEmpty());
    // A window of its own (a frame to AT-SPI), not a filler.
    QCOMPARE(frame->role(), QAccessible::Window);
  }

  void replayPagesBecomeRows() {
    QVERIFY(openAndSettle(*capture_));
    QWebEngineView* web = capture_->window()->web();
    QCOMPARE(runScript(web, QStringLiteral("navigator.userAgent")), QStringLiteral("FetchoraReplayTest/1.0 (X11; Linux)"));

    util::MemoryTaskList& list = frontend_->memoryList(util::ListKind::Replay);
    const int first = list.rowCount();
    const QString page = site(QStringLiteral("/replay.html?id=1"));
    QVERIFY(load(web, page));
    QTRY_COMPARE_WITH_TIMEOUT(list.rowCount(), first + 1, loadLimitMs);
    const std::string taskId = list.cell(first, util::column::taskId);
    util::TaskCells expected;
    expected[util::column::number] = std::to_string(first + 1);
    expected[util::column::kind] = "回放";
    expected[util::column::page] = page.toStdString();
    expected[util::column::stream] = "https://v.shop.test/1/index.m3u8";
    expected[util::column::name] = "回放房间1";
    expected[util::column::state] = "准备中...";
    expected[util::column::format] = ".m3u8";
    expected[util::column::taskId] = taskId;
    for (int column = 0; column < util::TaskList::columnCount; ++column) QCOMPARE(list.cell(first, column), expected[column]);
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{13}-\\d{6}$")).match(QString::fromStdString(taskId)).hasMatch());
    QVERIFY(fs::is_directory(dir_.path / "app" / "Download" / taskId));

    // None of these adds a row; the replay loaded last shows that all of them have been seen.
    for (const char* path : {"/replay.html?id=1", "/replay.html?id=1&again", "/replay.html?bare",
                             "/replay.html?empty", "/room.html?id=5"})
      QVERIFY2(load(web, site(QString::fromLatin1(path))), path);
    QVERIFY(load(web, site(QStringLiteral("/replay.html?id=2&flv"))));
    QTRY_COMPARE_WITH_TIMEOUT(list.rowCount(), first + 2, loadLimitMs);
    QCOMPARE(list.cell(first + 1, util::column::stream), std::string("https://v.shop.test/2/stream.flv"));
    QCOMPARE(list.cell(first + 1, util::column::format), std::string(".flv"));

    // A request of the page's script is inspected too; the page's own address lacks the marker.
    QVERIFY(load(web, site(QStringLiteral("/script.html?id=9"))));
    QTRY_COMPARE_WITH_TIMEOUT(list.rowCount(), first + 3, loadLimitMs);
    QCOMPARE(list.cell(first + 2, util::column::page), site(QStringLiteral("/api/replay?id=9")).toStdString());
    QCOMPARE(list.cell(first + 2, util::column::stream), std::string("https://v.shop.test/9/index.m3u8"));
    QTRY_VERIFY_WITH_TIMEOUT(web->title().startsWith(QStringLiteral("fetched ")), loadLimitMs);
  }

  void theMarkerIsTakenOverAtEachClick() {
    QVERIFY(openAndSettle(*capture_));
    QWebEngineView* web = capture_->window()->web();
    util::MemoryTaskList& list = frontend_->memoryList(util::ListKind::Replay);
    const int first = list.rowCount();
    const fs::path rules = dir_.path / "app" / "Bin" / "rules.ini";
    const std::string original = engine_test::readFile(rules);
    std::string changed = original;
    changed.replace(changed.find("pageMarker=replay"), 17, "pageMarker=room.html");
    std::ofstream(rules, std::ios::trunc) << changed;
    // Until the next click the old marker holds; a click on the open window takes the new one over.
    QVERIFY(load(web, site(QStringLiteral("/room.html?id=5"))));
    clickOpenWeb();
    QVERIFY(load(web, site(QStringLiteral("/room.html?id=6"))));
    std::ofstream(rules, std::ios::trunc) << original;
    clickOpenWeb();
    QVERIFY(load(web, site(QStringLiteral("/replay.html?id=7"))));
    QTRY_COMPARE_WITH_TIMEOUT(list.rowCount(), first + 2, loadLimitMs);
    QCOMPARE(list.cell(first, util::column::stream), std::string("https://v.shop.test/6/index.m3u8"));
    QCOMPARE(list.cell(first + 1, util::column::stream), std::string("https://v.shop.test/7/index.m3u8"));
    QCOMPARE(replayWindows(), 1);
  }

  void theRulesUpstreamProxyCarriesTheTraffic() {
    const fs::path log = dir_.path / "upstream.log";
    engine_test::Child proxy({engine_test::python(), engine_test::fixture("connectproxy.py"), log.string()});
    const std::string proxyPort = proxy.readLine();
    QVERIFY(!proxyPort.empty());
    const fs::path rules = dir_.path / "app" / "Bin" / "rules.ini";
    const std::string original = engine_test::readFile(rules);
    std::string changed = original;
    changed.replace(changed.find("upstreamProxy="), 14, "upstreamProxy=127.0.0.1:" + proxyPort);
    std::ofstream(rules, std::ios::trunc) << changed;

    // The engine takes the rules when the window is made.
    const bool opened = openAndSettle(*capture_);
    std::ofstream(rules, std::ios::trunc) << original;
    QVERIFY(opened);
    util::MemoryTaskList& list = frontend_->memoryList(util::ListKind::Replay);
    const int first = list.rowCount();
    QVERIFY(load(capture_->window()->web(), site(QStringLiteral("/replay.html?id=11"))));
    QTRY_COMPARE_WITH_TIMEOUT(list.rowCount(), first + 1, loadLimitMs);
    QCOMPARE(list.cell(first, util::column::stream), std::string("https://v.shop.test/11/index.m3u8"));
    QVERIFY(engine_test::readFile(log).find("CONNECT shop.test:" + std::to_string(port_)) != std::string::npos);
  }

  void onlyTheEnginesOwnLeafIsAccepted() {
    QVERIFY(openAndSettle(*capture_));
    QWebEngineView* web = capture_->window()->web();
    QStringList refused;
    const auto watch = connect(web->page(), &QWebEnginePage::certificateError, this,
                               [&](const QWebEngineCertificateError& error) { refused << error.url().host(); });
    // other.test is not decrypted: the browser meets the site's own certificate through the tunnel,
    // whose root it does not trust, and must refuse it.
    QVERIFY(!load(web, QStringLiteral("https://other.test:%1/home").arg(port_)));
    QVERIFY(!refused.isEmpty());
    QCOMPARE(refused.first(), QStringLiteral("other.test"));
    QVERIFY(web->title() != QStringLiteral("home"));
    // The decrypted site answers through the engine with its leaf, which the window accepts.
    QVERIFY(load(web, site(QStringLiteral("/home"))));
    QCOMPARE(web->title(), QStringLiteral("home"));
    disconnect(watch);
  }

  void homeTwiceLoadsTwoAddressesAndBackReturns() {
    QVERIFY(openAndSettle(*capture_));
    browser::ReplayWindow* window = capture_->window();
    QWebEngineView* web = window->web();
    QSignalSpy finished(web, &QWebEngineView::loadFinished);
    auto* home = window->findChild<QPushButton*>(QStringLiteral("btnHome"));
    QStringList addresses;
    for (int click = 0; click < 2; ++click) {
      QTest::mouseClick(home, Qt::LeftButton);
      QVERIFY(waitForLoad(finished));
      addresses << web->url().toString();
    }
    QVERIFY(addresses[0] != addresses[1]);
    const QRegularExpression homeForm(QStringLiteral("^https://shop\\.test:%1/home\\?t=\\d{13}$").arg(port_));
    for (const QString& address : addresses) QVERIFY2(homeForm.match(address).hasMatch(), qPrintable(address));

    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("btnBack")), Qt::LeftButton);
    QVERIFY(waitForLoad(finished));
    QCOMPARE(web->url().toString(), addresses[0]);
  }

  void cookiesOutlastTheWindowAndTheProgram() {
    const fs::path runDir = dir_.path / "cookies";
    makeRunDir(runDir, port_);
    for (const char* step : {"first", "second"}) {
      engine_test::Result result = engine_test::run(
          {QCoreApplication::applicationFilePath().toStdString(), "--cookie-step", runDir.string(),
           std::to_string(port_), site_->pki.caPem.string(), step},
          {"XDG_DATA_HOME=" + (dir_.path / "data").string()});
      QVERIFY2(result.code == 0, qPrintable(QStringLiteral("%1: exit %2").arg(QString::fromLatin1(step)).arg(result.code)));
      QCOMPARE(QString::fromStdString(result.out).trimmed(), QStringLiteral("cookie:sid=kept"));
    }
    struct stat info {};
    QCOMPARE(::stat((runDir / "Bin" / "Cookies").c_str(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0700u);
    QVERIFY(fs::is_directory(runDir / "Bin" / "Temp"));
    // The sign-in lives in the run directory, not somewhere in the user's home.
    QVERIFY(fs::is_regular_file(runDir / "Bin" / "Cookies" / "Cookies"));
  }

private:
  QString site(const QString& path) const { return site_->address(path); }

  // What a click on btnOpenWeb asks of the replay capture.
  void clickOpenWeb() { capture_->openWindow(); }

  static int replayWindows() {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (qobject_cast<browser::ReplayWindow*>(widget) && widget->isVisible()) ++count;
    return count;
  }

  engine_test::TempDir dir_;
  std::unique_ptr<ReplaySite> site_;
  int port_ = 0;
  std::unique_ptr<util::PlainFrontend> frontend_;
  std::unique_ptr<QWidget> main_;
  std::unique_ptr<browser::ReplayCapture> capture_;
};

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--cookie-step") == 0) return cookieStep(argv);
  std::vector<std::string> storage;
  std::vector<char*> args = browserArguments(argc, argv, storage);
  int count = static_cast<int>(args.size()) - 1;
  browser::prepareWebEngine();
  QApplication app(count, args.data());
  ReplayWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "replaywindow_test.moc"
