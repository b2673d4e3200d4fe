// The main window: its pages and controls, the status bar, the close question, the save-folder
// buttons, the two links and what shows when nothing can open them, and the keyboard's way through
// the task lists.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>

#include <sys/types.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QRegularExpression>
#include <QProcess>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QTemporaryDir>
#include <QtTest>

#include "rundir.h"
#include "scripteddialogs.h"
#include "engine/engine.h"
#include "shell/linklabel.h"
#include "shell/mainwindow.h"
#include "shell/tasktable.h"

namespace {

// A started window whose opener and engine stop are recorded instead of run.
struct Started {
  Started() : window(dir.path(), dialogs) {
    window.setUrlOpener([this](const QUrl& address) {
      opened.push_back(address);
      return opens;
    });
    window.setEngineStopper([this] { ++engineStops; });
    ok = window.initialize();
  }
  RunDir dir;
  ScriptedDialogs dialogs;
  shell::MainWindow window;
  std::vector<QUrl> opened;
  bool opens = true;  // what the desktop answers
  int engineStops = 0;
  bool ok = false;
};

// The text a control shows, whatever its kind.
QString textOf(QWidget* control) {
  if (auto* box = qobject_cast<QCheckBox*>(control)) return box->text();
  if (auto* button = qobject_cast<QPushButton*>(control)) return button->text();
  if (auto* link = qobject_cast<shell::LinkLabel*>(control)) return link->caption();
  if (auto* label = qobject_cast<QLabel*>(control)) return label->text();
  if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text();
  return QString();
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

private slots:
  void pagesInOrder() {
    Started s;
    QVERIFY(s.ok);
    QCOMPARE(s.window.size(), QSize(812, 545));
    auto* tabs = s.window.findChild<QTabWidget*>(QStringLiteral("selMainTabs"));
    QVERIFY(tabs);
    const QStringList captions{"主图+视频+详情图下载", "直播回放下载", "直播视频下载", "剪辑助手", "系统设置"};
    QCOMPARE(tabs->count(), captions.size());
    for (int i = 0; i < tabs->count(); ++i) QCOMPARE(tabs->tabText(i), captions[i]);
    QCOMPARE(tabs->currentIndex(), 0);
    auto* bar = s.window.findChild<QStatusBar*>(QStringLiteral("StaBar"));
    QVERIFY(bar);
    QCOMPARE(s.window.statusBar(), bar);
  }

  void controls_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    const QString hint = QStringLiteral("若打不开网页，请参考【系统设置】最下面的说明，安装证书即可。");
    QTest::newRow("chkGoodsFiddler") << 0 << "chkGoodsFiddler" << "QCheckBox" << "自动抓取商品数据";
    QTest::newRow("标签3") << 0 << "标签3" << "QLabel"
                         << "说明：1. 勾选【自动抓取商品数据】 2. 在微信电脑端打开拼多多商品页面 3. 听到两声铃响就会自动开始下载数据";
    QTest::newRow("btnAddToList") << 0 << "btnAddToList" << "QPushButton" << "加入任务列表";
    QTest::newRow("lstGoodsVideo") << 0 << "lstGoodsVideo" << "shell::TaskTable" << "";
    QTest::newRow("btnOpenSaveDir") << 0 << "btnOpenSaveDir" << "QPushButton" << "打开下载目录";
    QTest::newRow("透明标签3") << 0 << "透明标签3" << "QLabel" << hint;
    QTest::newRow("标签13") << 1 << "标签13" << "QLabel"
                          << "说明：只能下载关注的主播的回放视频\n         1. 点击【开始抓取回放视频】 \n"
                             "         2. 在弹出窗口中，通过手机短信登陆拼多多 \n"
                             "         3. 找到并点开回放视频，听到两声铃响 就抓取到了视频地址了\n"
                             "         4. 点击【开始下载】就可以排队下载了，可以继续加入任务到队列\n      ";
    QTest::newRow("btnOpenWeb") << 1 << "btnOpenWeb" << "QPushButton" << "开始抓取回放视频";
    QTest::newRow("lstVideo") << 1 << "lstVideo" << "shell::TaskTable" << "";
    QTest::newRow("btnDownloadReplay") << 1 << "btnDownloadReplay" << "QPushButton" << "开始下载";
    QTest::newRow("btnDelTask") << 1 << "btnDelTask" << "QPushButton" << "删除选中任务";
    QTest::newRow("btnToCut") << 1 << "btnToCut" << "QPushButton" << "剪辑下载";
    QTest::newRow("btnOpenSaveDir2") << 1 << "btnOpenSaveDir2" << "QPushButton" << "打开下载目录";
    QTest::newRow("chkLiveFiddler") << 2 << "chkLiveFiddler" << "QCheckBox" << "自动抓取拼多多直播";
    QTest::newRow("标签4") << 2 << "标签4" << "QLabel"
                         << "说明：1. 勾选【自动抓取拼多多直播】 2. 在微信电脑端点开拼多多直播页面 3. 听到两声铃响就会自动开始下载数据";
    QTest::newRow("lstLiveVideo") << 2 << "lstLiveVideo" << "shell::TaskTable" << "";
    QTest::newRow("btnStopDownload") << 2 << "btnStopDownload" << "QPushButton" << "停止下载";
    QTest::newRow("btnOpenSaveDir1") << 2 << "btnOpenSaveDir1" << "QPushButton" << "打开下载目录";
    QTest::newRow("透明标签4") << 2 << "透明标签4" << "QLabel" << hint;
    QTest::newRow("txtM3u8Url") << 3 << "txtM3u8Url" << "QLineEdit" << "";
    QTest::newRow("btnSelectFile") << 3 << "btnSelectFile" << "QPushButton" << "选择本地文件...";
    QTest::newRow("txtBegain") << 3 << "txtBegain" << "QLineEdit" << "00:00:00";
    QTest::newRow("txtFinished") << 3 << "txtFinished" << "QLineEdit" << "00:00:00";
    QTest::newRow("chkCutVideo") << 3 << "chkCutVideo" << "QCheckBox" << "视频";
    QTest::newRow("chkCutAudio") << 3 << "chkCutAudio" << "QCheckBox" << "音频";
    QTest::newRow("txtSaveFilename") << 3 << "txtSaveFilename" << "QLineEdit" << "";
    QTest::newRow("btnCut") << 3 << "btnCut" << "QPushButton" << "开始剪辑下载";
    QTest::newRow("btnOpenDownload") << 3 << "btnOpenDownload" << "QPushButton" << "打开下载目录";
    QTest::newRow("lblCutInfo") << 3 << "lblCutInfo" << "shell::ReadableLabel" << "";
    QTest::newRow("chkBgMusic") << 4 << "chkBgMusic" << "QCheckBox" << "启用提示声音(抓取到/完成时)";
    QTest::newRow("chkAutoStartDownload") << 4 << "chkAutoStartDownload" << "QCheckBox" << "单结果时，自动开始下载";
    QTest::newRow("chkSaveBreakVideo") << 4 << "chkSaveBreakVideo" << "QCheckBox"
                                       << "可能卡顿的视频保留分段视频(修复模式才有效)";
    QTest::newRow("chkVideo") << 4 << "chkVideo" << "QCheckBox" << "视频类型 | .m3u8 .mp4 .flv";
    QTest::newRow("chkAudio") << 4 << "chkAudio" << "QCheckBox" << "音频类型 | .mp3 .m4a";
    QTest::newRow("chkMode") << 4 << "chkMode" << "QCheckBox" << "下载模式 | 勾：默认模式 不勾：修复模式";
    QTest::newRow("btnSelectPath") << 4 << "btnSelectPath" << "QPushButton" << "修改";
    QTest::newRow("lnkOpenLog") << 4 << "lnkOpenLog" << "shell::LinkLabel" << "打开日志";
    QTest::newRow("标签32") << 4 << "标签32" << "QLabel"
                          << "当程序启用抓取后，部分电脑的网页会打不开，这时就可以通过安装证书来解决这个问题。\n"
                             "1. 在浏览器中打开网址: \n2. 点击 Fetchora Root 证书 下载证书 双击下载文件 安装证书\n"
                             "3. 详细操作，请参考 ";
    QTest::newRow("标签6") << 4 << "标签6" << "shell::LinkLabel" << "http://127.0.0.1:7768";
    QTest::newRow("标签18") << 4 << "标签18" << "QLabel" << "(注意: 打不开网页时，已开启了自动抓取)";
  }
  void controls() {
    QFETCH(int, page);
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    Started s;
    auto* tabs = s.window.findChild<QTabWidget*>(QStringLiteral("selMainTabs"));
    auto* control = tabs->widget(page)->findChild<QWidget*>(name);
    QVERIFY2(control, qPrintable(name));
    QCOMPARE(QString::fromLatin1(control->metaObject()->className()), kind);
    QCOMPARE(textOf(control), text);
  }

  void groupBoxesOfEachPage_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("titles");
    QTest::newRow("0") << 0 << QStringList{"第一步：开始抓取数据，创建新任务", "第二步：任务列表"};
    QTest::newRow("1") << 1 << QStringList{"第一步：开始抓取数据，创建新任务", "第二步：任务列表"};
    QTest::newRow("2") << 2 << QStringList{"第一步：抓取视频地址，创建新任务", "第二步：任务列表"};
    QTest::newRow("3") << 3 << QStringList{"粘上网址 》 设置剪辑时间 》 设置保存文件名 》 开始剪辑下载 即可", "剪辑处理状态"};
    QTest::newRow("4") << 4 << QStringList{"参数设置", "安装证书操作说明"};
  }
  void groupBoxesOfEachPage() {
    QFETCH(int, page);
    QFETCH(QStringList, titles);
    Started s;
    auto* tabs = s.window.findChild<QTabWidget*>(QStringLiteral("selMainTabs"));
    QStringList found;
    for (auto* box : tabs->widget(page)->findChildren<QGroupBox*>()) found << box->title();
    QCOMPARE(found, titles);
  }

  void closeAsksFirst_data() {
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("engineRunning");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<int>("engineStops");
    QTest::newRow("cancel") << false << true << false << 0;
    QTest::newRow("ok, never captured") << true << false << true << 0;
    QTest::newRow("ok while capturing") << true << true << true << 1;
  }
  void closeAsksFirst() {
    QFETCH(bool, answer);
    QFETCH(bool, engineRunning);
    QFETCH(bool, closed);
    QFETCH(int, engineStops);
    Started s;
    s.window.show();
    s.window.engineRunning() = engineRunning;
    s.dialogs.answers = {answer};
    QCOMPARE(s.window.close(), closed);
    QCOMPARE(s.window.isVisible(), !closed);
    QCOMPARE(s.dialogs.shown.size(), std::size_t{1});
    QCOMPARE(s.dialogs.shown[0].kind, QStringLiteral("question"));
    QCOMPARE(s.dialogs.shown[0].title, QString());
    QCOMPARE(s.dialogs.shown[0].text, QStringLiteral("确定要关闭软件吗？"));
    QCOMPARE(s.engineStops, engineStops);
    QCOMPARE(s.window.engineRunning().load(), engineRunning);
  }

  void everySaveFolderButtonOpensTheSaveFolder() {
    Started s;
    s.dialogs.pickings.push_back(s.dir.file(QStringLiteral("videos")));
    QTest::mouseClick(s.window.findChild<QPushButton*>(QStringLiteral("btnSelectPath")), Qt::LeftButton);
    for (const char* name : {"btnOpenSaveDir", "btnOpenSaveDir1", "btnOpenSaveDir2", "btnOpenDownload"}) {
      s.opened.clear();
      QTest::mouseClick(s.window.findChild<QPushButton*>(QString::fromUtf8(name)), Qt::LeftButton);
      QCOMPARE(s.opened.size(), std::size_t{1});
      QCOMPARE(s.opened[0], QUrl::fromLocalFile(s.dir.file(QStringLiteral("videos"))));
    }
  }

  // btnOpenWeb asks for the replay capture window once per click, from the window (which the
  // program hands to the replay capture).
  void openWebAsksForTheReplayWindow() {
    Started s;
    QVERIFY(s.ok);
    QSignalSpy asked(&s.window, &shell::MainWindow::openWebRequested);
    auto* button = s.window.findChild<QPushButton*>(QStringLiteral("btnOpenWeb"));
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(asked.size(), 1);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(asked.size(), 2);
  }

  // 打开链接 on each capture page: the web addresses go to the browser window with the page they
  // came from; every other line stays in the field and is named; links that come back go above it.
  void linkFieldsHandTheirWebAddressesOver() {
    Started s;
    QVERIFY(s.ok);
    QSignalSpy asked(&s.window, &shell::MainWindow::openLinksRequested);
    const struct {
      const char* field;
      QString name;
    } fields[] = {{"txtGoodsLinks", QStringLiteral("商品链接")},
                  {"txtReplayLinks", QStringLiteral("回放链接")},
                  {"txtLiveLinks", QStringLiteral("直播链接")}};
    for (int source = 0; source < 3; ++source) {
      auto* edit = s.window.findChild<QPlainTextEdit*>(QString::fromLatin1(fields[source].field));
      QVERIFY2(edit, fields[source].field);
      QCOMPARE(QAccessible::queryAccessibleInterface(edit)->text(QAccessible::Name), fields[source].name);
      QCOMPARE(QAccessible::queryAccessibleInterface(edit)->role(), QAccessible::EditableText);
      QVERIFY(!edit->placeholderText().isEmpty());
      auto* open = s.window.findChild<QPushButton*>(QString::fromLatin1(fields[source].field) + QStringLiteral("Open"));
      QVERIFY(open);
      QCOMPARE(open->text(), QStringLiteral("打开链接"));
      QCOMPARE(QAccessible::queryAccessibleInterface(open)->role(), QAccessible::Button);
      QCOMPARE(QAccessible::queryAccessibleInterface(open)->text(QAccessible::Name), QStringLiteral("打开链接"));

      edit->setPlainText(QStringLiteral("https://shop.test/goods.html?goods_id=1\njavascript:alert(1)\n\n"
                                        " http://shop.test/live_room.html \nfile:///etc/passwd\ndata:text/html,x"));
      QTest::mouseClick(open, Qt::LeftButton);
      QCOMPARE(asked.size(), 1);
      QCOMPARE(asked[0][0].toStringList(), (QStringList{QStringLiteral("https://shop.test/goods.html?goods_id=1"),
                                                        QStringLiteral("http://shop.test/live_room.html")}));
      QCOMPARE(asked[0][1].toInt(), source);
      asked.clear();
      QCOMPARE(edit->toPlainText(), QStringLiteral("javascript:alert(1)\nfile:///etc/passwd\ndata:text/html,x"));
      QCOMPARE(s.window.statusText(),
               QStringLiteral("不是网页地址，没有打开：javascript:alert(1)、file:///etc/passwd、data:text/html,x"));
      // Nothing to open: no request.
      QTest::mouseClick(open, Qt::LeftButton);
      QCOMPARE(asked.size(), 0);

      s.window.returnLinks(source, {QStringLiteral("https://shop.test/a"), QStringLiteral("https://shop.test/b")});
      QCOMPARE(edit->toPlainText(), QStringLiteral("https://shop.test/a\nhttps://shop.test/b\njavascript:alert(1)\n"
                                                   "file:///etc/passwd\ndata:text/html,x"));
    }
  }

  // The settings page's two trust buttons, with a fresh home: a Firefox profile made by certutil -N
  // and no ~/.pki/nssdb. The status bar names how many stores changed.
  void trustButtonsChangeTheHomesStores() {
    Started s;
    QVERIFY(s.ok);
    QTemporaryDir home;
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    const QString profile = home.path() + QStringLiteral("/.mozilla/firefox/x.default");
    QVERIFY(QDir().mkpath(profile));
    QCOMPARE(QProcess::execute(QStringLiteral("/usr/bin/certutil"),
                               {QStringLiteral("-N"), QStringLiteral("-d"), QStringLiteral("sql:") + profile,
                                QStringLiteral("--empty-password")}),
             0);
    QVERIFY(engine::prepareEngine(s.dir.path().toStdString() + "/Bin").filesWritten);
    const auto listed = [](const QString& store) {
      QProcess list;
      list.start(QStringLiteral("/usr/bin/certutil"), {QStringLiteral("-L"), QStringLiteral("-d"), QStringLiteral("sql:") + store});
      list.waitForFinished(10000);
      const QString out = QString::fromUtf8(list.readAllStandardOutput());
      return out.contains(QRegularExpression(QStringLiteral("Fetchora Root\\s+C,,")));
    };
    const QString nssdb = home.path() + QStringLiteral("/.pki/nssdb");
    auto* trust = s.window.findChild<QPushButton*>(QStringLiteral("btnTrustBrowsers"));
    auto* untrust = s.window.findChild<QPushButton*>(QStringLiteral("btnUntrustBrowsers"));
    QVERIFY(trust && untrust);
    QCOMPARE(trust->text(), QStringLiteral("在本机浏览器中信任证书"));
    QCOMPARE(untrust->text(), QStringLiteral("取消信任"));
    QTest::mouseClick(trust, Qt::LeftButton);
    QCOMPARE(s.window.statusText(), QStringLiteral("已在本机浏览器中信任证书：2 个证书库已更改"));
    QVERIFY(listed(nssdb));
    QVERIFY(listed(profile));
    QTest::mouseClick(untrust, Qt::LeftButton);
    QCOMPARE(s.window.statusText(), QStringLiteral("已取消信任：2 个证书库已更改"));
    QVERIFY(!listed(nssdb));
    QVERIFY(!listed(profile));
    qputenv("HOME", oldHome);
  }

  void linksOpenTheirAddresses() {
    Started s;
    auto* page = s.window.findChild<shell::LinkLabel*>(QStringLiteral("标签6"));
    auto* help = s.window.findChild<shell::LinkLabel*>(QStringLiteral("标签17"));
    emit page->linkActivated(QStringLiteral("#"));
    QCOMPARE(s.opened.back(), QUrl(QStringLiteral("http://127.0.0.1:7768")));

    // The help link's caption is the page shipped in the run directory, and a click opens whatever
    // the caption says at that moment.
    QCOMPARE(help->caption(),
             QUrl::fromLocalFile(s.dir.file(QStringLiteral("Bin/certificate-help.html"))).toString());
    emit help->linkActivated(QStringLiteral("#"));
    QCOMPARE(s.opened.back(), QUrl(help->caption()));
    help->setCaption(QStringLiteral("file:///usr/share/doc/fetchora/certificate.html"));
    emit help->linkActivated(QStringLiteral("#"));
    QCOMPARE(s.opened.back(), QUrl(QStringLiteral("file:///usr/share/doc/fetchora/certificate.html")));

    // The log link opens the run directory's log as a file.
    auto* log = s.window.findChild<shell::LinkLabel*>(QStringLiteral("lnkOpenLog"));
    QVERIFY(log);
    log->activate();
    QCOMPARE(s.opened.back(), QUrl::fromLocalFile(s.dir.file(QStringLiteral("Bin/fetchora.log"))));
  }

  // A bare machine has no program for web addresses: the window says so and names the address and
  // the certificate's files, which the user can take elsewhere. Opened ones show nothing.
  void linkThatNothingOpensIsShown_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("opens");
    QTest::newRow("标签6, no browser") << "标签6" << false;
    QTest::newRow("标签17, no browser") << "标签17" << false;
    QTest::newRow("标签6, opened") << "标签6" << true;
  }
  void linkThatNothingOpensIsShown() {
    QFETCH(QString, link);
    QFETCH(bool, opens);
    Started s;
    s.opens = opens;
    auto* label = s.window.findChild<shell::LinkLabel*>(link);
    QVERIFY(label);
    label->activate();
    QCOMPARE(s.opened.size(), std::size_t{1});
    if (opens) {
      QVERIFY(s.dialogs.shown.empty());
      return;
    }
    QCOMPARE(s.dialogs.shown.size(), std::size_t{1});
    QCOMPARE(s.dialogs.shown[0].kind, QStringLiteral("warning"));
    const QString text = s.dialogs.shown[0].text;
    QVERIFY2(text.contains(s.opened[0].toString()), qPrintable(text));
    QVERIFY2(text.contains(s.dir.file(QStringLiteral("Bin/fetchora-root.crt"))), qPrintable(text));
    QVERIFY2(text.contains(s.dir.file(QStringLiteral("Bin/certificate-help.html"))), qPrintable(text));
  }

  // The desktop's own opener: xdg-open (here a stand-in first in PATH) gets the address as its one
  // argument, and when it ends without opening it, the link's message shows; a folder shows none.
  void xdgOpenThatCannotOpenIsShown_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("shown");
    QTest::newRow("标签6, no handler") << "标签6" << 3 << true;
    QTest::newRow("标签17, no handler") << "标签17" << 3 << true;
    QTest::newRow("标签6, opened") << "标签6" << 0 << false;
    QTest::newRow("save folder, no handler") << "btnOpenSaveDir" << 3 << false;
  }
  void xdgOpenThatCannotOpenIsShown() {
    QFETCH(QString, control);
    QFETCH(int, exitCode);
    QFETCH(bool, shown);
    QTemporaryDir tools;
    const QString asked = tools.filePath(QStringLiteral("asked"));
    const QString pidFile = tools.filePath(QStringLiteral("pid"));
    QFile script(tools.filePath(QStringLiteral("xdg-open")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\necho $$ > '%3'\nprintf '%s\\n' \"$@\" > '%1'\nexit %2\n")
                     .arg(asked).arg(exitCode).arg(pidFile).toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", tools.path().toLocal8Bit() + ':' + path);

    RunDir dir;
    ScriptedDialogs dialogs;
    shell::MainWindow window(dir.path(), dialogs);
    QVERIFY(window.initialize());
    QWidget* target = window.findChild<QWidget*>(control);
    QVERIFY(target);
    if (auto* link = qobject_cast<shell::LinkLabel*>(target))
      link->activate();
    else
      QTest::mouseClick(qobject_cast<QPushButton*>(target), Qt::LeftButton);
    QTRY_VERIFY(QFile::exists(asked));
    if (shown) {
      QTRY_COMPARE(dialogs.shown.size(), std::size_t{1});
    } else {
      // The window reaps the stand-in in the same pass of its event loop that handles its end.
      QFile pidText(pidFile);
      QVERIFY(pidText.open(QIODevice::ReadOnly));
      const pid_t opener = static_cast<pid_t>(pidText.readAll().trimmed().toInt());
      QVERIFY(opener > 1);
      QTRY_VERIFY(::kill(opener, 0) != 0 && errno == ESRCH);
      QCoreApplication::processEvents();
    }
    qputenv("PATH", path);

    QFile argument(asked);
    QVERIFY(argument.open(QIODevice::ReadOnly));
    const QString given = QString::fromUtf8(argument.readAll()).trimmed();
    if (control == QStringLiteral("标签6")) QCOMPARE(given, QStringLiteral("http://127.0.0.1:7768"));
    QCOMPARE(dialogs.shown.size(), std::size_t(shown ? 1 : 0));
    if (shown) {
      QCOMPARE(dialogs.shown[0].kind, QStringLiteral("warning"));
      QVERIFY2(dialogs.shown[0].text.contains(given), qPrintable(dialogs.shown[0].text));
      QVERIFY2(dialogs.shown[0].text.contains(dir.file(QStringLiteral("Bin/fetchora-root.crt"))),
               qPrintable(dialogs.shown[0].text));
    }
  }

  // Tab and Shift+Tab leave a list that holds rows, the arrow keys move inside it, and every button
  // beside it is reached from the keyboard.
  void tabLeavesAFilledTaskTable_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("lstGoodsVideo") << 0 << "lstGoodsVideo" << QStringList{"btnOpenSaveDir"};
    QTest::newRow("lstVideo") << 1 << "lstVideo"
                              << QStringList{"btnDownloadReplay", "btnDelTask", "btnToCut", "btnOpenSaveDir2"};
    QTest::newRow("lstLiveVideo") << 2 << "lstLiveVideo" << QStringList{"btnStopDownload", "btnOpenSaveDir1"};
  }
  void tabLeavesAFilledTaskTable() {
    QFETCH(int, page);
    QFETCH(QString, list);
    QFETCH(QStringList, buttons);
    Started s;
    s.window.show();
    QApplication::setActiveWindow(&s.window);
    QVERIFY(QTest::qWaitForWindowActive(&s.window));
    s.window.findChild<QTabWidget*>(QStringLiteral("selMainTabs"))->setCurrentIndex(page);
    auto* table = s.window.findChild<shell::TaskTable*>(list);
    QVERIFY(table);
    for (int r = 0; r < 3; ++r)
      table->taskModel()->store().add(util::replayTask("", "https://r.test/" + std::to_string(r) + ".m3u8",
                                                        std::to_string(r), std::to_string(r)));
    table->taskModel()->sync();
    QCOMPARE(table->model()->rowCount(), 3);

    table->setFocus();
    table->setCurrentIndex(table->model()->index(0, 0));
    QTest::keyClick(table, Qt::Key_Down);
    QCOMPARE(table->currentIndex().row(), 1);
    QVERIFY(table->hasFocus());

    QStringList reached;
    for (int press = 0; press < 12 && reached.size() < buttons.size(); ++press) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* focused = QApplication::focusWidget();
      QVERIFY(focused);
      if (press == 0) QVERIFY2(focused != table, "Tab stayed in the list");
      if (buttons.contains(focused->objectName()) && !reached.contains(focused->objectName()))
        reached << focused->objectName();
    }
    QCOMPARE(reached, buttons);
    // Pressing the focused button from the keyboard does what a click does.
    if (list == QStringLiteral("lstGoodsVideo")) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
      QCOMPARE(s.opened.size(), std::size_t{1});
    }

    table->setFocus();
    QTest::keyClick(table, Qt::Key_Backtab);
    QVERIFY2(QApplication::focusWidget() != table, "Shift+Tab stayed in the list");
  }

  // Every Tab stop of every page shows that it has the focus (its picture changes when the focus
  // leaves it), and each control is one stop: no scroll area or link takes a second one.
  void everyTabStopShowsItsFocus_data() {
    QTest::addColumn<int>("page");
    for (int page = 0; page < 5; ++page) QTest::newRow(qPrintable(QString::number(page))) << page;
  }
  void everyTabStopShowsItsFocus() {
    QFETCH(int, page);
    Started s;
    s.window.show();
    QApplication::setActiveWindow(&s.window);
    QVERIFY(QTest::qWaitForWindowActive(&s.window));
    auto* tabs = s.window.findChild<QTabWidget*>(QStringLiteral("selMainTabs"));
    tabs->setCurrentIndex(page);
    QWidget* bar = tabs->tabBar();
    // As after a first press of Tab: the window is moved through by keyboard, and shows it.
    s.window.setAttribute(Qt::WA_KeyboardFocusChange);
    bar->setFocus(Qt::TabFocusReason);
    QStringList stops;
    std::vector<QWidget*> seen;
    for (int press = 0; press < 40; ++press) {
      QWidget* focused = QApplication::focusWidget();
      QVERIFY(focused);
      if (press > 0 && focused == bar) break;
      const QString name = QString::fromLatin1(focused->metaObject()->className()) + QLatin1Char(' ') + focused->objectName();
      QVERIFY2(std::find(seen.begin(), seen.end(), focused) == seen.end(), qPrintable(name + QStringLiteral(" twice")));
      QVERIFY2(qobject_cast<QAbstractButton*>(focused) || qobject_cast<QLineEdit*>(focused) ||
                   qobject_cast<QPlainTextEdit*>(focused) || qobject_cast<QTabBar*>(focused) || qobject_cast<QAbstractItemView*>(focused) ||
                   qobject_cast<shell::LinkLabel*>(focused),
               qPrintable(name + QStringLiteral(" is no control")));
      seen.push_back(focused);
      const QImage withFocus = focused->grab().toImage();
      QTest::keyClick(focused, Qt::Key_Tab);
      QVERIFY2(QApplication::focusWidget() != focused, qPrintable(name + QStringLiteral(" kept the focus")));
      QVERIFY2(focused->grab().toImage() != withFocus, qPrintable(name + QStringLiteral(" shows no focus")));
    }
    QCOMPARE(QApplication::focusWidget(), bar);
    QVERIFY(seen.size() > 1);
  }

  void ctrlQAsksTheCloseQuestion() {
    Started s;
    s.window.show();
    QApplication::setActiveWindow(&s.window);
    QVERIFY(QTest::qWaitForWindowActive(&s.window));
    s.dialogs.answers = {false, true};
    QTest::keyClick(&s.window, Qt::Key_Q, Qt::ControlModifier);
    QVERIFY(s.window.isVisible());
    QCOMPARE(s.dialogs.shown.size(), std::size_t{1});
    QCOMPARE(s.dialogs.shown[0].text, QStringLiteral("确定要关闭软件吗？"));
    QTest::keyClick(&s.window, Qt::Key_Q, Qt::ControlModifier);
    QVERIFY(!s.window.isVisible());
    QCOMPARE(s.dialogs.shown.size(), std::size_t{2});
  }

  void statusTextFromAnyThreadLastOneWins() {
    Started s;
    std::thread([&s] {
      for (int i = 0; i <= 1000; ++i) s.window.setStatusText("已下载 " + std::to_string(i));
    }).join();
    QTRY_COMPARE(s.window.statusText(), QStringLiteral("已下载 1000"));
    s.window.setStatusText("就绪");
    QCOMPARE(s.window.statusText(), QStringLiteral("就绪"));
  }

  // A long status text is cut where it is painted; the window keeps its width, while the tool tip
  // and what assistive tools read stay the whole text.
  void longStatusTextLeavesTheWidth() {
    Started s;
    s.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&s.window));
    const int width = s.window.width();
    auto* bar = s.window.findChild<QStatusBar*>(QStringLiteral("StaBar"));
    QLabel* label = bar->findChild<QLabel*>();
    QVERIFY(label);
    const QString text = QString(1000, QChar(u'长')) + QString(1000, QLatin1Char('x'));
    s.window.setStatusText(text.toStdString());
    QCoreApplication::processEvents();
    QCOMPARE(s.window.width(), width);
    QVERIFY(label->width() < width);
    QCOMPARE(s.window.statusText(), text);
    QCOMPARE(label->toolTip(), text);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(label);
    QCOMPARE(node->text(QAccessible::Name), text);
    // Shown again at the design size, the window is no wider either.
    s.window.hide();
    s.window.show();
    QCoreApplication::processEvents();
    QCOMPARE(s.window.width(), width);
  }

  void noticeFromAWorkerThreadNeverBlocks() {
    Started s;  // no wave file and, here, no audio device: nothing plays and nothing waits
    std::thread([&s] { s.window.playNotice(); }).join();
    QCoreApplication::processEvents();
    s.window.playNotice();
    QCoreApplication::processEvents();
  }

  // A thread that waits for the window's answer (a question, a message box) is let go unanswered
  // once the user has confirmed closing, before the window's thread runs the box; and a window that
  // goes while one of its session's threads waits so is not held up by it (it waits for that
  // thread). Without the release both would hang for good.
  void closingLetsGoOfThreadsWaitingForAnAnswer_data() {
    QTest::addColumn<bool>("destroyed");  // the window goes instead of being closed
    QTest::newRow("close confirmed") << false;
    QTest::newRow("window destroyed") << true;
  }
  void closingLetsGoOfThreadsWaitingForAnAnswer() {
    QFETCH(bool, destroyed);
    RunDir dir;
    ScriptedDialogs dialogs;
    auto window = std::make_unique<shell::MainWindow>(dir.path(), dialogs);
    window->setEngineStopper([] {});
    if (destroyed) {
      // An empty source makes the cut ask for one in a message box, from the session's cut thread.
      window->findChild<QLineEdit*>(QStringLiteral("txtM3u8Url"))->clear();
      window->findChild<QPushButton*>(QStringLiteral("btnCut"))->click();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      window.reset();
      QVERIFY(dialogs.shown.empty());
      return;
    }
    std::optional<bool> answer;
    std::thread asking([&] { answer = window->askQuestion("提示", "继续吗？"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    QVERIFY(window->close());
    asking.join();
    QCOMPARE(answer, std::optional<bool>(false));
    // The question that was on its way is not shown afterwards either.
    QCoreApplication::processEvents();
    QCOMPARE(dialogs.shown.size(), std::size_t{1});
    QCOMPARE(dialogs.shown[0].text, QStringLiteral("确定要关闭软件吗？"));
  }
};

QTEST_MAIN(MainWindowTest)
#include "mainwindow_test.moc"
