// The clip page in the window: a replay sent over by btnToCut, the local-file picker's refusal, and
// cuts with the real ffmpeg from a local HLS stream, which run beside the window.

#include <filesystem>
#include <vector>

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

#include "clip/clipper.h"
#include "clip/scrambler.h"
#include "rundir.h"
#include "scripteddialogs.h"
#include "shell/clippage.h"
#include "shell/mainwindow.h"
#include "shell/tasktable.h"
#include "tests/clip/mediafixture.h"
#include "tests/support/qtwait.h"

namespace {

namespace fs = std::filesystem;

// A started window whose Bin/ffmpeg is the real one and whose save folder lies apart.
struct Started {
  Started() : window(dir.path(), dialogs) {
    QFile::remove(dir.file(QStringLiteral("Bin/ffmpeg")));
    QFile::link(QString::fromLatin1(cliptest::ffmpegPath), dir.file(QStringLiteral("Bin/ffmpeg")));
    window.setUrlOpener([](const QUrl&) { return true; });
    window.setEngineStopper([] {});
    ok = window.initialize();
    QDir().mkpath(dir.file(QStringLiteral("save")));
    QDir().mkpath(dir.file(QStringLiteral("Download/sub")));
    window.settings().setSaveDir(dir.file(QStringLiteral("save")).toStdString());
  }
  template <typename T>
  T* find(const char* name) {
    return window.findChild<T*>(QString::fromLatin1(name));
  }
  QLineEdit* box(const char* name) { return find<QLineEdit>(name); }
  QPushButton* button(const char* name) { return find<QPushButton>(name); }
  QString info() { return find<QLabel>("lblCutInfo")->text(); }
  QTabWidget* tabs() { return find<QTabWidget>("selMainTabs"); }
  QString saved(const QString& name) { return dir.file(QStringLiteral("save/") + name); }
  // The cut runs beside the window: true once it has ended and the page shows its last report.
  bool cutEnded() {
    auto* page = window.findChild<shell::ClipPage*>();
    return page && test_support::waitPumping([page] { return !page->cutRunning(); }, std::chrono::milliseconds(60000));
  }
  QStringList downloadFiles() {
    return QDir(dir.file(QStringLiteral("Download"))).entryList(QDir::Files);
  }

  RunDir dir;
  ScriptedDialogs dialogs;
  shell::MainWindow window;
  bool ok = false;
};

// The page is back where it started, but for the check boxes.
void verifyReset(Started& s) {
  QVERIFY(s.box("txtM3u8Url")->text().isEmpty());
  QCOMPARE(s.box("txtBegain")->text(), QStringLiteral("00:00:00"));
  QCOMPARE(s.box("txtFinished")->text(), QStringLiteral("00:00:00"));
  QVERIFY(s.box("txtSaveFilename")->text().isEmpty());
  QVERIFY(s.button("btnCut")->isEnabled());
  // A failed cut leaves its reason in the status bar, a good one the closing text.
  const QString info = s.info();
  QCOMPARE(s.window.statusText(), info.startsWith(QString::fromUtf8(clip::failedPrefix)) ? info : QString::fromUtf8(clip::finishedText));
}

}  // namespace

class ClipPageTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() {
    media_ = fs::temp_directory_path() / ("fetchora-clippage-" + std::to_string(QCoreApplication::applicationPid()));
    QVERIFY(cliptest::makeMedia(media_));
    server_ = std::make_unique<cliptest::MediaServer>(media_);
    QVERIFY(server_->port() != 0);
  }
  void cleanupTestCase() {
    server_.reset();
    fs::remove_all(media_);
  }

  // btnToCut puts the selected replay's stream address, scrambled, into the address box of page 3;
  // the cut then reads the address in clear.
  void toCutSendsTheScrambledAddress() {
    Started s;
    QVERIFY(s.ok);
    s.tabs()->setCurrentIndex(1);
    const std::string plain = server_->url("hls/index.m3u8");
    s.window.replayList().add(util::replayTask("https://shop.test/replay.html?id=1", "https://other.test/1.m3u8", "a", "t1"));
    s.window.replayList().add(util::replayTask("https://shop.test/replay.html?id=2", plain, "b", "t2"));
    auto* list = s.find<shell::TaskTable>("lstVideo");
    list->taskModel()->sync();

    s.button("btnToCut")->click();
    QCOMPARE(s.window.statusText(), QStringLiteral("请先选择要操作的任务项"));
    QCOMPARE(s.tabs()->currentIndex(), 1);

    list->selectRow(0);
    list->selectionModel()->select(list->model()->index(1, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list->selectionModel()->setCurrentIndex(list->model()->index(1, 0), QItemSelectionModel::NoUpdate);
    s.box("txtM3u8Url")->setText(QStringLiteral("replaced"));
    s.button("btnToCut")->click();
    QCOMPARE(s.tabs()->currentIndex(), 3);
    const QString sent = s.box("txtM3u8Url")->text();
    QVERIFY(sent.startsWith(QStringLiteral("quorvel_")));
    QCOMPARE(sent.toStdString(), clip::scrambleText(plain, clip::Scramble::Hide));

    s.box("txtBegain")->setText(QStringLiteral("00:00:05"));
    s.box("txtFinished")->setText(QStringLiteral("00:00:15"));
    s.box("txtSaveFilename")->setText(QStringLiteral("replay"));
    s.button("btnCut")->click();
    QVERIFY(s.cutEnded());
    QCOMPARE(s.info(), QString::fromUtf8(clip::savedText) + s.saved(QStringLiteral("replay.mp4")));
    QVERIFY(qAbs(cliptest::durationOf(s.saved(QStringLiteral("replay.mp4")).toStdString()) - 10.0) <= 0.5);
    verifyReset(s);
  }

  // Only files of the Download folder are taken; the refusal leaves the box as it was.
  void selectFileTakesOnlyTheDownloadFolder_data() {
    QTest::addColumn<QString>("relative");  // to the run directory; empty: the dialog is cancelled
    QTest::addColumn<bool>("taken");
    QTest::newRow("in Download") << "Download/a.mp4" << true;
    QTest::newRow("in a subfolder") << "Download/sub/a.mp4" << true;
    QTest::newRow("beside Download") << "Downloads/a.mp4" << false;
    QTest::newRow("in Bin") << "Bin/a.mp4" << false;
    QTest::newRow("cancelled") << "" << false;
  }
  void selectFileTakesOnlyTheDownloadFolder() {
    QFETCH(QString, relative);
    QFETCH(bool, taken);
    Started s;
    QVERIFY(s.ok);
    QString picked;
    if (!relative.isEmpty()) {
      picked = s.dir.file(relative);
      QDir().mkpath(QFileInfo(picked).path());
      QFile file(picked);
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    s.dialogs.pickings.push_back(picked);
    s.box("txtM3u8Url")->setText(QStringLiteral("before"));
    s.button("btnSelectFile")->click();
    QCOMPARE(s.dialogs.shown.front().kind, QStringLiteral("file"));
    QCOMPARE(s.box("txtM3u8Url")->text(), taken ? picked : QStringLiteral("before"));
    if (taken || relative.isEmpty()) {
      QCOMPARE(s.dialogs.shown.size(), size_t{1});
      return;
    }
    QCOMPARE(s.dialogs.shown.size(), size_t{2});
    QCOMPARE(s.dialogs.shown[1].kind, QStringLiteral("warning"));
    QCOMPARE(s.dialogs.shown[1].title, QStringLiteral("提示"));
    QCOMPARE(s.dialogs.shown[1].text, QStringLiteral("当前本地文件只支持选择【") + s.dir.path() +
                                          QStringLiteral("/Download】目录下的音视频进行处理!"));
  }

  // The cut cannot end before the window has run its events: the stream is held back until a timer
  // of the window opens it. Meanwhile btnCut is disabled, a second press does nothing, and a box
  // changed by the user does not change the running cut.
  void windowStaysResponsiveWhileACutRuns() {
    Started s;
    QVERIFY(s.ok);
    auto* page = s.window.findChild<shell::ClipPage*>();
    QVERIFY(page);
    s.tabs()->setCurrentIndex(3);
    s.box("txtM3u8Url")->setText(QString::fromStdString(server_->url("gated/hls/index.m3u8")));
    s.box("txtFinished")->setText(QStringLiteral("00:00:04"));
    s.box("txtSaveFilename")->setText(QStringLiteral("held"));
    QVERIFY(s.button("btnCut")->isEnabled());

    int ticks = 0;
    int enabledWhileRunning = 0;
    QTimer timer;
    timer.setInterval(5);
    connect(&timer, &QTimer::timeout, this, [&] {
      if (!page->cutRunning()) return;
      ++ticks;
      if (s.button("btnCut")->isEnabled()) ++enabledWhileRunning;
      if (ticks == 1) {
        s.button("btnCut")->click();
        s.box("txtM3u8Url")->setText(QStringLiteral("typed meanwhile"));
        s.box("txtSaveFilename")->setText(QStringLiteral("other"));
        s.tabs()->setCurrentIndex(0);
      }
      if (ticks == 3) server_->openGate();
    });
    timer.start();
    s.button("btnCut")->click();
    QVERIFY(s.cutEnded());
    timer.stop();

    QVERIFY(ticks >= 3);
    QCOMPARE(enabledWhileRunning, 0);
    QVERIFY(!page->cutRunning());
    QCOMPARE(s.info(), QString::fromUtf8(clip::savedText) + s.saved(QStringLiteral("held.mp4")));
    QVERIFY(qAbs(cliptest::durationOf(s.saved(QStringLiteral("held.mp4")).toStdString()) - 4.0) <= 0.5);
    QVERIFY(!QFile::exists(s.saved(QStringLiteral("other.mp4"))));
    QVERIFY(s.downloadFiles().isEmpty());
    verifyReset(s);
  }

  void emptySourceAsksForOne() {
    Started s;
    QVERIFY(s.ok);
    s.box("txtM3u8Url")->setText(QStringLiteral("   "));
    s.box("txtSaveFilename")->setText(QStringLiteral("kept"));
    s.button("btnCut")->click();
    QVERIFY(s.cutEnded());
    QCOMPARE(s.dialogs.shown.size(), size_t{1});
    QCOMPARE(s.dialogs.shown[0].kind, QStringLiteral("message"));
    QCOMPARE(s.dialogs.shown[0].text, QStringLiteral("源视频不能为空"));
    QCOMPARE(s.info(), QString::fromUtf8(clip::preparingText));
    QCOMPARE(s.box("txtSaveFilename")->text(), QStringLiteral("kept"));
    QVERIFY(s.button("btnCut")->isEnabled());
  }

  // A cut that leaves no file says so, and the page is reset as after any cut.
  void failedCutSaysSo() {
    Started s;
    QVERIFY(s.ok);
    QVERIFY(QFile::copy(QString::fromStdString((media_ / "source.mp4").string()),
                        s.dir.file(QStringLiteral("Download/sub/source.mp4"))));
    s.box("txtM3u8Url")->setText(s.dir.file(QStringLiteral("Download/sub/source.mp4")));
    s.box("txtBegain")->setText(QStringLiteral("00:00:08"));
    s.box("txtFinished")->setText(QStringLiteral("00:00:02"));
    s.box("txtSaveFilename")->setText(QStringLiteral("x"));
    s.button("btnCut")->click();
    QVERIFY(s.cutEnded());
    QCOMPARE(s.info(), QString::fromUtf8(clip::failedText));
    QVERIFY(s.downloadFiles().isEmpty());
    QVERIFY(QDir(s.dir.file(QStringLiteral("save"))).isEmpty());
    verifyReset(s);
  }

  // A time that cannot be used is refused before ffmpeg runs; what was typed stays to be mended.
  void refusedTimeKeepsTheBoxes() {
    Started s;
    QVERIFY(s.ok);
    const QString source = QStringLiteral("http://127.0.0.1:9/a.m3u8");
    s.box("txtM3u8Url")->setText(source);
    s.box("txtBegain")->setText(QStringLiteral("-5"));
    s.box("txtFinished")->setText(QStringLiteral("00:00:09"));
    s.box("txtSaveFilename")->setText(QStringLiteral("mine"));
    s.button("btnCut")->click();
    QVERIFY(s.cutEnded());
    QCOMPARE(s.info(), QString::fromUtf8(clip::badStartText) + QStringLiteral("-5") + QString::fromUtf8(clip::timeHintText));
    QCOMPARE(s.box("txtM3u8Url")->text(), source);
    QCOMPARE(s.box("txtBegain")->text(), QStringLiteral("-5"));
    QCOMPARE(s.box("txtFinished")->text(), QStringLiteral("00:00:09"));
    QCOMPARE(s.box("txtSaveFilename")->text(), QStringLiteral("mine"));
    QVERIFY(s.button("btnCut")->isEnabled());
    QVERIFY(s.downloadFiles().isEmpty());
  }

  // Each control is announced by the words shown for it; edit boxes by the label beside them.
  void controlsCarryAccessibleNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("announced");
    QTest::newRow("txtM3u8Url") << "txtM3u8Url" << "视频网址";
    QTest::newRow("btnSelectFile") << "btnSelectFile" << "选择本地文件...";
    QTest::newRow("txtBegain") << "txtBegain" << "截取开始时间";
    QTest::newRow("txtFinished") << "txtFinished" << "截取结束时间";
    QTest::newRow("chkCutVideo") << "chkCutVideo" << "视频";
    QTest::newRow("chkCutAudio") << "chkCutAudio" << "音频";
    QTest::newRow("txtSaveFilename") << "txtSaveFilename" << "保存文件名";
    QTest::newRow("btnCut") << "btnCut" << "开始剪辑下载";
    QTest::newRow("btnOpenDownload") << "btnOpenDownload" << "打开下载目录";
    QTest::newRow("lblCutInfo") << "lblCutInfo" << "剪辑处理状态";
  }
  void controlsCarryAccessibleNames() {
    QFETCH(QString, name);
    QFETCH(QString, announced);
    Started s;
    auto* page = s.window.findChild<shell::ClipPage*>();
    auto* control = page->findChild<QWidget*>(name);
    QVERIFY(control);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(control);
    QVERIFY(node);
    QCOMPARE(node->text(QAccessible::Name), announced);
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
      QCOMPARE(node->role(), QAccessible::EditableText);
      bool labelled = false;
      for (auto* label : page->findChildren<QLabel*>())
        if (label->buddy() == edit) labelled = label->text().startsWith(announced);
      QVERIFY(labelled);
    }
  }

private:
  fs::path media_;
  std::unique_ptr<cliptest::MediaServer> server_;
};

QTEST_MAIN(ClipPageTest)
#include "clippage_test.moc"
