// Start-up: the caption's version, the location check, the tool checks and the Download folder,
// both as the window runs them and as the single checks.

#include <QFile>
#include <QLabel>
#include <QtTest>

#include "rundir.h"
#include "scripteddialogs.h"
#include "shell/captureengine.h"
#include "shell/mainwindow.h"
#include "shell/startup.h"
#include "util/startupchecks.h"

namespace {

const QString locationTitle = QStringLiteral("初始化错误");
const QString statusAfterStart =
    QStringLiteral("使用Fetchora软件下载视频，请务必尊重视频作者版权，严禁非法使用！");

}  // namespace

class StartupTest : public QObject {
  Q_OBJECT

private slots:
  void versionText_data() {
    QTest::addColumn<QString>("fileVersion");
    QTest::addColumn<QString>("shown");
    QTest::newRow("four parts") << "1.0.0.0" << "1.0";
    QTest::newRow("four parts, many digits") << "10.20.30.40" << "10.20";
    QTest::newRow("three parts") << "2.1.3" << "2.1.3";
    QTest::newRow("five parts") << "1.2.3.4.5" << "1.2.3.4.5";
    QTest::newRow("one part") << "7" << "7";
    QTest::newRow("unreadable") << "" << "";
  }
  void versionText() {
    QFETCH(QString, fileVersion);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromStdString(shell::startup::versionText(fileVersion.toStdString())), shown);
  }

  void captionWithAndWithoutVersion() {
    QCOMPARE(QString::fromStdString(shell::startup::caption("Fetchora", "1.0.0.0")),
             QStringLiteral("Fetchora - V1.0 请尊重视频作者版权,严禁非法使用！"));
    QCOMPARE(QString::fromStdString(shell::startup::caption("Fetchora", "")),
             QStringLiteral("Fetchora - V 请尊重视频作者版权,严禁非法使用！"));
  }

  void locationCheck_data() {
    QTest::addColumn<QString>("runDir");
    QTest::addColumn<bool>("refused");
    QTest::newRow("plain") << "/opt/tools/app" << false;
    QTest::newRow("space") << "/opt/tools/my app" << true;
    QTest::newRow("space at the end") << "/opt/tools/app " << true;
    QTest::newRow("Chinese character") << "/opt/工具/app" << true;
    QTest::newRow("one Chinese character at the end") << "/opt/app啊" << true;
    QTest::newRow("full-width parentheses") << "/opt/（app）" << false;
    QTest::newRow("full-width comma and letters") << "/opt/ａｐｐ，" << false;
    QTest::newRow("kana") << "/opt/アプリ" << false;
    // Full-width "b" (A3 E2) then "(" (A3 A8): read out of step, E2 A3 would look like a character.
    QTest::newRow("pairs are stepped over whole") << "/opt/ｂ（" << false;
  }
  void locationCheck() {
    QFETCH(QString, runDir);
    QFETCH(bool, refused);
    QCOMPARE(util::locationRefused(runDir.toStdString()), refused);
  }

  void firstMissingTool_data() {
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("all present") << QStringList{"aria2c", "ffmpeg", "Haltrec"} << "" << "";
    QTest::newRow("aria2c and ffmpeg missing")
        << QStringList{"Haltrec"} << "程序文件缺失" << "Bin/aria2c文件不存在，请保持程序文件的完整性!";
    QTest::newRow("ffmpeg missing") << QStringList{"aria2c", "Haltrec"} << "提示"
                                    << "启动失败！/Bin/ffmpeg 文件不存在";
    QTest::newRow("Haltrec missing") << QStringList{"aria2c", "ffmpeg"} << "提示"
                                     << "启动失败！/Bin/Haltrec 文件不存在";
  }
  void firstMissingTool() {
    QFETCH(QStringList, present);
    QFETCH(QString, title);
    QFETCH(QString, text);
    RunDir dir(QStringLiteral("app"), present);
    const auto problem = util::missingTool(dir.path().toStdString());
    QCOMPARE(problem.has_value(), !title.isEmpty());
    if (!problem) return;
    QCOMPARE(QString::fromStdString(problem->title), title);
    QCOMPARE(QString::fromStdString(problem->text), text);
  }

  void linkToNowhereIsMissing() {
    RunDir dir(QStringLiteral("app"), {QStringLiteral("aria2c"), QStringLiteral("Haltrec")});
    QFile::link(dir.file(QStringLiteral("gone")), dir.file(QStringLiteral("Bin/ffmpeg")));
    const auto problem = util::missingTool(dir.path().toStdString());
    QVERIFY(problem);
    QCOMPARE(QString::fromStdString(problem->text), QStringLiteral("启动失败！/Bin/ffmpeg 文件不存在"));
  }

  void windowStartsInAGoodRunDirectory() {
    RunDir dir;
    ScriptedDialogs dialogs;
    shell::MainWindow window(dir.path(), dialogs);
    QCOMPARE(window.statusText(), QStringLiteral("严禁非法使用"));
    QVERIFY(window.initialize());
    QVERIFY(dialogs.shown.empty());
    QCOMPARE(window.windowTitle(),
             QStringLiteral("Fetchora - V%1 请尊重视频作者版权,严禁非法使用！")
                 .arg(QString::fromStdString(shell::startup::versionText(FETCHORA_VERSION))));
    QCOMPARE(window.statusText(), statusAfterStart);
    QVERIFY(QFileInfo(dir.file(QStringLiteral("Download"))).isDir());
  }

  void windowEndsAfterOneWarning_data() {
    QTest::addColumn<QString>("leaf");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QString>("title");
    const QStringList all{"aria2c", "ffmpeg", "Haltrec"};
    QTest::newRow("space in the run directory") << "my app" << all << locationTitle;
    QTest::newRow("Chinese in the run directory") << "下载器" << all << locationTitle;
    QTest::newRow("space and missing tools: location first") << "my app" << QStringList{} << locationTitle;
    QTest::newRow("aria2c and ffmpeg missing") << "app" << QStringList{"Haltrec"} << "程序文件缺失";
  }
  void windowEndsAfterOneWarning() {
    QFETCH(QString, leaf);
    QFETCH(QStringList, present);
    QFETCH(QString, title);
    RunDir dir(leaf, present);
    ScriptedDialogs dialogs;
    shell::MainWindow window(dir.path(), dialogs);
    QVERIFY(!window.initialize());
    QCOMPARE(dialogs.shown.size(), std::size_t{1});
    QCOMPARE(dialogs.shown[0].kind, QStringLiteral("warning"));
    QCOMPARE(dialogs.shown[0].title, title);
    if (title == locationTitle)
      QVERIFY(dialogs.shown[0].text.startsWith(QStringLiteral("程序不能放在含有中文 空格及特殊字符的目录中")));
    // The program ends before the later steps.
    QVERIFY(!QFileInfo::exists(dir.file(QStringLiteral("Download"))));
    QCOMPARE(window.statusText(), QStringLiteral("严禁非法使用"));
  }

  void fullWidthPunctuationPasses() {
    RunDir dir(QStringLiteral("（app）"));
    ScriptedDialogs dialogs;
    shell::MainWindow window(dir.path(), dialogs);
    QVERIFY(window.initialize());
    QVERIFY(dialogs.shown.empty());
  }

  void engineFilesAreWrittenIntoBin() {
    RunDir dir;
    ScriptedDialogs dialogs;
    shell::captureengine::prepare(dir.path().toStdString(), dialogs);
    QVERIFY(dialogs.shown.empty());
    QVERIFY(QFileInfo(dir.file(QStringLiteral("Bin/fetchora-root.crt"))).isFile());
  }

  void unwritableEngineFilesAreReportedAndStartUpGoesOn() {
    QTemporaryDir base;
    const QString runDir = base.path() + QStringLiteral("/app");
    QDir().mkpath(runDir);
    QFile bin(runDir + QStringLiteral("/Bin"));  // a file where the folder should be
    QVERIFY(bin.open(QIODevice::WriteOnly));
    bin.close();
    ScriptedDialogs dialogs;
    shell::captureengine::prepare(runDir.toStdString(), dialogs);
    QCOMPARE(dialogs.shown.size(), std::size_t{1});
    QCOMPARE(dialogs.shown[0].kind, QStringLiteral("error"));
    QVERIFY(dialogs.shown[0].text.startsWith(QStringLiteral("无法写出指定文件，请检查相关权限：\n")));
    QVERIFY(dialogs.shown[0].text.contains(runDir + QStringLiteral("/Bin/")));
  }

  void existingDownloadFolderIsLeftAlone() {
    RunDir dir;
    QDir().mkpath(dir.file(QStringLiteral("Download/1700000000000-123456")));
    ScriptedDialogs dialogs;
    shell::MainWindow window(dir.path(), dialogs);
    QVERIFY(window.initialize());
    QVERIFY(QFileInfo(dir.file(QStringLiteral("Download/1700000000000-123456"))).isDir());
  }
};

QTEST_MAIN(StartupTest)
#include "startup_test.moc"
