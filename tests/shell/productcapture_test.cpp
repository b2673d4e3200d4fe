// The product box of the real window over the real engine: curl opens a product page of a local TLS
// fixture site through it, the row runs to "下载完成" with the files in Download/PRODUCT, and
// capturing is off; ticked again (by keyboard) the same page makes no second row. The live box
// unticked on its own switches capturing off and gives the desktop its proxy back.

#include <filesystem>
#include <vector>

#include <QCheckBox>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTableView>
#include <QToolButton>
#include <QThread>
#include <QtTest>

#include "capture/captureswitches.h"
#include "scripteddialogs.h"
#include "shell/mainwindow.h"
#include "tests/support/shopsite.h"
#include "menuitems.h"
#include "shell/previewstrip.h"
#include "shell/rowactions.h"
#include "shell/tasktable.h"

namespace fs = std::filesystem;

namespace {

const fs::path distBin = fs::path(FETCHORA_DIST_DIR) / "Bin";

// The fixture's run directory made a full one for the window, entered, and a window on it whose
// engine takes a free port, trusts the fixture's CA and leaves the desktop's proxy alone unless
// desktopProxy asks for it.
using CountingWindow = shop_test::CountingLooks<shell::MainWindow>;

struct Shop {
  explicit Shop(bool desktopProxy = false) : fixture(distBin / "aria2c"), oldDir(QDir::currentPath()) {
    for (const char* tool : {"ffmpeg", "Haltrec"}) fs::create_symlink(distBin / tool, fixture.run / "Bin" / tool);
    QDir::setCurrent(QString::fromStdString(fixture.run.string()));
    window = std::make_unique<CountingWindow>(QString::fromStdString(fixture.run.string()), dialogs);
    capture::CaptureSwitches::Options options;
    options.port = 0;
    options.systemProxy = desktopProxy;
    options.test = fixture.testConfig();
    window->captureSwitches().setOptions(options);
    ok = window->initialize();
    window->show();
    box = window->findChild<QCheckBox*>(QStringLiteral("chkGoodsFiddler"));
  }
  ~Shop() {
    window.reset();
    QDir::setCurrent(oldDir);
  }
  int port() { return window->captureSwitches().port(); }
  std::string curl() { return shop_test::curlThrough(port(), fixture.run, fixture.pageUrl()).out; }

  shop_test::ShopFixture fixture;
  QString oldDir;
  ScriptedDialogs dialogs;
  std::unique_ptr<CountingWindow> window;
  QCheckBox* box = nullptr;
  bool ok = false;
};

// GNOME's proxy mode in the scratch keyfile store that the test process points the engine at.
QString desktopProxyMode() {
  QProcess gsettings;
  gsettings.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"),
                                                QStringLiteral("mode")});
  gsettings.waitForFinished(10000);
  return QString::fromUtf8(gsettings.readAllStandardOutput()).trimmed();
}

void setDesktopProxyMode(const QString& mode) {
  QProcess::execute(QStringLiteral("gsettings"),
                    {QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"), mode});
}

}  // namespace

class ProductCaptureTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() {
    // The desktop proxy goes to GNOME's keyfile store in a config folder of the test's own; the
    // user's settings are never touched.
    QVERIFY(config_.isValid());
    qputenv("XDG_CONFIG_HOME", config_.path().toLocal8Bit());
    qputenv("GSETTINGS_BACKEND", "keyfile");
  }

  void tickingTheProductBoxCapturesOnePage() {
    Shop s;
    QVERIFY(s.ok);
    QVERIFY(s.box);
    QTest::mouseClick(s.box, Qt::LeftButton);
    QVERIFY(s.box->isChecked());
    QVERIFY(s.window->engineRunning().load());
    QCOMPARE(s.window->statusText(), QStringLiteral("抓取初始化成功...准备抓取中..."));

    // The batch's end is told on the window's thread, once the window's list shows it.
    struct End {
      util::ListKind list;
      QString taskId;
      util::TaskState state;
      bool onWindowThread;
      QString shownState;
    };
    std::vector<End> ends;
    auto* table = s.window->findChild<QTableView*>(QStringLiteral("lstGoodsVideo"));
    QVERIFY(table);
    QObject::connect(s.window.get(), &shell::MainWindow::taskFinished,
                     [&](util::ListKind list, const QString& taskId, util::TaskState state) {
                       const QModelIndex cell = table->model()->index(0, util::column::state);
                       ends.push_back({list, taskId, state, QThread::currentThread() == s.window->thread(),
                                       cell.isValid() ? cell.data().toString() : QString()});
                     });
    QCOMPARE(s.curl(), std::string("200"));
    util::MemoryTaskList& goods = s.window->goodsList();
    QTRY_COMPARE_WITH_TIMEOUT(ends.size(), std::size_t{1}, 60000);
    QCOMPARE(QString::fromStdString(goods.cell(0, util::column::state)), QStringLiteral("下载完成"));
    QVERIFY(ends[0].list == util::ListKind::Goods);
    QCOMPARE(ends[0].taskId, QString::fromStdString(goods.cell(0, util::column::taskId)));
    QVERIFY(ends[0].state == util::TaskState::Done);
    QVERIFY(ends[0].onWindowThread);
    QCOMPARE(ends[0].shownState, QStringLiteral("下载完成"));
    QCOMPARE(goods.rowCount(), 1);
    QCOMPARE(QString::fromStdString(goods.cell(0, util::column::progress)), QStringLiteral("100 % (9 / 9)"));
    QVERIFY(s.fixture.productFolderComplete(s.fixture.product.name));
    QVERIFY(!fs::exists(s.fixture.run / "Download" / goods.cell(0, util::column::taskId)));
    QTRY_VERIFY(!s.box->isChecked());
    QVERIFY(!s.window->engineRunning().load());
    const std::string folder = (s.fixture.run / "Download" / s.fixture.product.name).string();
    QTRY_COMPARE(s.window->statusText(), QString::fromStdString("已全部下载完成, 文件保存在：" + folder));
    QTRY_COMPARE(table->model()->rowCount(), 1);

    // Ticked anew from the keyboard: the same product adds no row and capturing goes on, once the
    // analysis has looked at the list for the page.
    const int looks = s.window->goodsLooks;
    s.box->setFocus();
    QTest::keyClick(s.box, Qt::Key_Space);
    QVERIFY(s.box->isChecked());
    QVERIFY(s.window->engineRunning().load());
    QCOMPARE(s.curl(), std::string("200"));
    QTRY_VERIFY(s.window->goodsLooks > looks);
    QCOMPARE(goods.rowCount(), 1);
    QVERIFY(s.box->isChecked());
    QVERIFY(s.window->engineRunning().load());

    QTest::mouseClick(s.box, Qt::LeftButton);
    QVERIFY(!s.window->engineRunning().load());
    QCOMPARE(s.port(), 0);
  }

  // The finished batch's row selected: the strip below the list shows one thumbnail per saved
  // picture in their order, then the videos, and a click asks xdg-open (a stand-in that records
  // its arguments) for that file.
  void theStripShowsTheSavedPicturesAndOpensOne() {
    QTemporaryDir tools;
    const QString record = tools.filePath(QStringLiteral("opened.txt"));
    {
      QFile opener(tools.filePath(QStringLiteral("xdg-open")));
      QVERIFY(opener.open(QIODevice::WriteOnly));
      opener.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.toUtf8() + "'\n");
      opener.close();
      opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", tools.path().toUtf8() + ":" + path);
    Shop s;
    QVERIFY(s.ok);
    std::vector<util::TaskState> ends;
    QObject::connect(s.window.get(), &shell::MainWindow::taskFinished,
                     [&](util::ListKind, const QString&, util::TaskState state) { ends.push_back(state); });
    QTest::mouseClick(s.box, Qt::LeftButton);
    QCOMPARE(s.curl(), std::string("200"));
    QTRY_COMPARE_WITH_TIMEOUT(ends.size(), std::size_t{1}, 60000);
    QVERIFY(ends[0] == util::TaskState::Done);
    auto* table = s.window->findChild<shell::TaskTable*>(QStringLiteral("lstGoodsVideo"));
    auto* strip = table->parentWidget()->findChild<shell::PreviewStrip*>();
    QVERIFY(strip);
    QSignalSpy shown(strip, &shell::PreviewStrip::shown);
    table->setCurrentIndex(table->model()->index(0, 0));
    QVERIFY(shown.wait(30000));
    const QString folder = QString::fromStdString((s.fixture.run / "Download" / s.fixture.product.name).string());
    QStringList expected;
    for (const char* file : {"MainImages/1.jpg", "MainImages/2.jpg", "Description/2.jpg", "Description/2-2.jpg",
                             "Description/3.png", "Description/4.jpg", "Description/6.jpg", "Videos/1.mp4",
                             "Videos/11.mp4"})
      expected << folder + QLatin1Char('/') + QLatin1String(file);
    QCOMPARE(strip->files(), expected);
    QTest::mouseClick(strip->button(2), Qt::LeftButton);
    const auto openedText = [&record] {
      QFile opened(record);
      return opened.open(QIODevice::ReadOnly) ? QString::fromUtf8(opened.readAll()).trimmed() : QString();
    };
    QTRY_COMPARE(openedText(), QUrl::fromLocalFile(expected[2]).toString(QUrl::FullyEncoded));
    qputenv("PATH", path);
  }

  // A batch whose two files were missing ends 下载失败; once they are served, the row menu's
  // "重新下载失败的文件" fetches them alone into the same folder, and the row ends 下载完成.
  void retryFromTheRowMenuFetchesTheFailedFiles() {
    Shop s;
    QVERIFY(s.ok);
    const fs::path media = s.fixture.scratch.path / "media";
    for (const char* name : {"m2.jpg", "b4.png"}) fs::rename(media / name, media / (std::string(name) + ".away"));
    std::vector<util::TaskState> ends;
    QObject::connect(s.window.get(), &shell::MainWindow::taskFinished,
                     [&](util::ListKind, const QString&, util::TaskState state) { ends.push_back(state); });
    QTest::mouseClick(s.box, Qt::LeftButton);
    QCOMPARE(s.curl(), std::string("200"));
    QTRY_COMPARE_WITH_TIMEOUT(ends.size(), std::size_t{1}, 60000);
    QVERIFY(ends[0] == util::TaskState::Failed);
    util::MemoryTaskList& goods = s.window->goodsList();
    QCOMPARE(QString::fromStdString(goods.cell(0, util::column::progress)), QStringLiteral("77.78 % (7 / 9)"));
    const fs::path folder = s.fixture.run / "Download" / s.fixture.product.name;
    const fs::path kept = folder / "MainImages" / "1.jpg";
    const auto keptTime = fs::last_write_time(kept);

    for (const char* name : {"m2.jpg", "b4.png"}) fs::rename(media / (std::string(name) + ".away"), media / name);
    auto* table = s.window->findChild<shell::TaskTable*>(QStringLiteral("lstGoodsVideo"));
    QVERIFY(table);
    table->taskModel()->sync();
    QVERIFY(pressItem(table->rowActions()->menuForRow(0), QStringLiteral("重新下载失败的文件")));
    QTRY_COMPARE_WITH_TIMEOUT(ends.size(), std::size_t{2}, 60000);
    QVERIFY(ends[1] == util::TaskState::Done);
    QCOMPARE(QString::fromStdString(goods.cell(0, util::column::state)), QStringLiteral("下载完成"));
    QCOMPARE(QString::fromStdString(goods.cell(0, util::column::progress)), QStringLiteral("100 % (9 / 9)"));
    QVERIFY(s.fixture.productFolderComplete(s.fixture.product.name));
    QVERIFY(fs::last_write_time(kept) == keptTime);
    QCOMPARE(goods.rowCount(), 1);
  }

  void closingWhileCapturingStopsTheEngine() {
    Shop s;
    QVERIFY(s.ok);
    s.box->setChecked(true);
    QVERIFY(s.window->engineRunning().load());
    const int port = s.port();
    QVERIFY(port != 0);
    s.dialogs.answers = {true};
    QVERIFY(s.window->close());
    QVERIFY(!s.window->engineRunning().load());
    // Nothing listens there any more.
    const auto refused = shop_test::runToEnd({"curl", "-q", "-s", "--max-time", "10", "-o", "/dev/null", "-x",
                                              "127.0.0.1:" + std::to_string(port), s.fixture.pageUrl()});
    QVERIFY(refused.code != 0);
    QCOMPARE(s.window->goodsList().rowCount(), 0);
  }

  // The window goes while a product batch waits for its aria2c (here one that takes its time): the
  // batch stops waiting and ends before the window is gone, leaving the task folder as it is.
  void theWindowGoesWhileAProductBatchRuns() {
    Shop s;
    QVERIFY(s.ok);
    const fs::path aria2c = s.fixture.run / "Bin" / "aria2c";
    fs::remove(aria2c);
    const fs::path started = s.fixture.run / "aria2c started";
    shop_test::writeFile(aria2c, "#!/bin/sh\n: > '" + started.string() + "'\nsleep 2\n");
    fs::permissions(aria2c, fs::perms::owner_all);
    QTest::mouseClick(s.box, Qt::LeftButton);
    QCOMPARE(s.curl(), std::string("200"));
    util::MemoryTaskList& goods = s.window->goodsList();
    QTRY_COMPARE(goods.rowCount(), 1);
    const std::string taskId = goods.cell(0, util::column::taskId);
    QTRY_VERIFY(fs::exists(started));
    s.window.reset();
    QVERIFY(fs::exists(s.fixture.run / "Download" / taskId / (taskId + ".txt")));
  }

  // Unticking the live box stops the engine and puts the desktop's proxy back, as unticking the
  // product box does; with the product box still ticked the engine goes on, for product pages.
  void untickingTheLiveBox_data() {
    QTest::addColumn<bool>("productTicked");
    QTest::newRow("live box alone") << false;
    QTest::newRow("product box ticked too") << true;
  }
  void untickingTheLiveBox() {
    QFETCH(bool, productTicked);
    setDesktopProxyMode(QStringLiteral("'auto'"));
    QCOMPARE(desktopProxyMode(), QStringLiteral("'auto'"));
    Shop s(true);
    QVERIFY(s.ok);
    auto* live = s.window->findChild<QCheckBox*>(QStringLiteral("chkLiveFiddler"));
    QVERIFY(live);
    if (productTicked) QTest::mouseClick(s.box, Qt::LeftButton);
    QTest::mouseClick(live, Qt::LeftButton);
    QVERIFY(s.window->engineRunning().load());
    QVERIFY(s.window->captureSwitches().captureMode() == capture::PageKind::Live);
    QCOMPARE(desktopProxyMode(), QStringLiteral("'manual'"));

    QTest::mouseClick(live, Qt::LeftButton);
    QVERIFY(!live->isChecked());
    QCOMPARE(s.box->isChecked(), productTicked);
    QCOMPARE(s.window->engineRunning().load(), productTicked);
    if (productTicked) {
      QVERIFY(s.window->captureSwitches().captureMode() == capture::PageKind::Product);
      QCOMPARE(desktopProxyMode(), QStringLiteral("'manual'"));
      // The product page is found again now that the engine looks for it.
      QCOMPARE(s.curl(), std::string("200"));
      QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(s.window->goodsList().cell(0, util::column::state)), QStringLiteral("下载完成"), 60000);
      QTRY_VERIFY(!s.box->isChecked());
      QVERIFY(!s.window->engineRunning().load());
    } else {
      QCOMPARE(s.port(), 0);
    }
    QCOMPARE(desktopProxyMode(), QStringLiteral("'auto'"));
  }

private:
  QTemporaryDir config_;
};

QTEST_MAIN(ProductCaptureTest)
#include "productcapture_test.moc"
