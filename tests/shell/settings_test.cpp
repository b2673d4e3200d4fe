// Settings: defaults, the "真" rule, the thread-count box, the folder picker, the check boxes, and
// the file that keeps values verbatim.

#include <functional>

#include <QAccessible>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "rundir.h"
#include "scripteddialogs.h"
#include "util/inifile.h"
#include "shell/mainwindow.h"
#include "util/settings.h"

using Flag = util::Settings::Flag;

namespace {

const QString threadWarning = QStringLiteral("线程数 只支持1-20");

// A started window over a run directory and its scripted dialogs.
struct Started {
  explicit Started(const QByteArray& settingsText = QByteArray()) {
    if (!settingsText.isNull()) dir.writeSettings(settingsText);
    window = std::make_unique<shell::MainWindow>(dir.path(), dialogs);
    ok = window->initialize();
  }
  template <typename T>
  T* control(const char* name) const {
    return window->findChild<T*>(QString::fromUtf8(name));
  }
  std::string saved(const char* key) const {
    return util::IniFile(dir.settingsPath()).read("Setting", key, "<missing>");
  }
  int warnings() const {
    int count = 0;
    for (const auto& shown : dialogs.shown) count += shown.kind == QStringLiteral("warning");
    return count;
  }

  RunDir dir;
  ScriptedDialogs dialogs;
  std::unique_ptr<shell::MainWindow> window;
  bool ok = false;
};

// Replaces the box's text in one edit, as a paste does.
void pasteInto(QLineEdit* box, const QString& text) {
  box->selectAll();
  if (text.isEmpty())
    QTest::keyClick(box, Qt::Key_Backspace);
  else
    box->insert(text);
}

}  // namespace

class SettingsTest : public QObject {
  Q_OBJECT

private slots:
  void firstStartShowsTheDefaults() {
    Started s;
    QVERIFY(s.ok);
    QCOMPARE(s.control<QLineEdit>("txtSavePath")->text(), s.dir.file(QStringLiteral("Download")));
    QCOMPARE(s.control<QLineEdit>("txtMaxThreads")->text(), QStringLiteral("10"));
    const std::pair<const char*, bool> boxes[] = {
        {"chkMode", false}, {"chkVideo", true}, {"chkAudio", false},
        {"chkBgMusic", true}, {"chkSaveBreakVideo", true}, {"chkAutoStartDownload", true}};
    for (const auto& [name, ticked] : boxes) QCOMPARE(s.control<QCheckBox>(name)->isChecked(), ticked);
    QCOMPARE(s.window->settings().threadCount(), 10);
    QCOMPARE(s.window->settings().saveDir(), s.dir.file(QStringLiteral("Download")).toStdString());
    QVERIFY(!s.window->settings().flag(Flag::Mode));
    // Loading writes nothing; the file comes with the first change.
    QVERIFY(!QFile::exists(s.dir.file(QStringLiteral("Bin/setting.ini"))));
  }

  void onlyTheChineseTrueIsTrue_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("ticked");
    QTest::newRow("真") << QByteArray("真") << true;
    QTest::newRow("Latin true") << QByteArray("true") << false;
    QTest::newRow("TRUE") << QByteArray("TRUE") << false;
    QTest::newRow("1") << QByteArray("1") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("假") << QByteArray("假") << false;
  }
  void onlyTheChineseTrueIsTrue() {
    QFETCH(QByteArray, value);
    QFETCH(bool, ticked);
    Started s("[Setting]\ncheckedBgMusic=" + value + "\n");
    QCOMPARE(s.control<QCheckBox>("chkBgMusic")->isChecked(), ticked);
    QCOMPARE(s.window->settings().flag(Flag::BgMusic), ticked);
  }

  void handWrittenValuesLoadWithoutRangeTest_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("count");
    QTest::newRow("50") << QByteArray("50") << 50;
    QTest::newRow("leading number") << QByteArray("12 threads") << 12;
    // Below 1 no segment would ever download: such counts, and texts that are no number, are 10.
    QTest::newRow("not a number") << QByteArray("many") << 10;
    QTest::newRow("empty") << QByteArray("") << 10;
    QTest::newRow("0") << QByteArray("0") << 10;
    QTest::newRow("-5") << QByteArray("-5") << 10;
    QTest::newRow("1") << QByteArray("1") << 1;
  }
  void handWrittenValuesLoadWithoutRangeTest() {
    QFETCH(QByteArray, value);
    QFETCH(int, count);
    Started s("[Setting]\nThreadCount=" + value + "\n");
    QVERIFY(s.ok);
    QCOMPARE(s.window->settings().threadCount(), count);
    QCOMPARE(s.control<QLineEdit>("txtMaxThreads")->text(), QString::number(count));
    QCOMPARE(s.warnings(), 0);
  }

  void threadCountOutsideOneToTwentyIsRefused_data() {
    QTest::addColumn<QString>("typed");
    QTest::newRow("emptied") << "";
    QTest::newRow("25") << "25";
    QTest::newRow("0") << "0";
    QTest::newRow("21") << "21";
    QTest::newRow("letters") << "abc";
  }
  void threadCountOutsideOneToTwentyIsRefused() {
    QFETCH(QString, typed);
    Started s("[Setting]\nThreadCount=7\n");
    auto* box = s.control<QLineEdit>("txtMaxThreads");
    pasteInto(box, typed);
    QCOMPARE(s.warnings(), 1);
    QCOMPARE(s.dialogs.shown.back().title, QStringLiteral("提示"));
    QCOMPARE(s.dialogs.shown.back().text, threadWarning);
    QCOMPARE(s.window->settings().threadCount(), 7);
    QCOMPARE(s.saved("ThreadCount"), std::string("7"));
    QCOMPARE(box->text(), typed);
  }

  void threadCountInRangeIsSavedAtOnce() {
    Started s;
    auto* box = s.control<QLineEdit>("txtMaxThreads");
    box->selectAll();
    QTest::keyClicks(box, QStringLiteral("8"));
    QCOMPARE(s.warnings(), 0);
    QCOMPARE(s.window->settings().threadCount(), 8);
    QCOMPARE(s.saved("ThreadCount"), std::string("8"));
    // Every edit counts: typing "20" after it saves 2, then 20.
    box->selectAll();
    QTest::keyClicks(box, QStringLiteral("20"));
    QCOMPARE(s.saved("ThreadCount"), std::string("20"));
    QCOMPARE(s.warnings(), 0);
  }

  // An assistive tool sets the text in one step; the handler runs as for typing.
  void threadCountSetByAnAssistiveTool() {
    Started s("[Setting]\nThreadCount=7\n");
    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(s.control<QLineEdit>("txtMaxThreads"));
    QVERIFY(box);
    box->setText(QAccessible::Value, QStringLiteral("12"));
    QCOMPARE(s.control<QLineEdit>("txtMaxThreads")->text(), QStringLiteral("12"));
    QCOMPARE(s.window->settings().threadCount(), 12);
    QCOMPARE(s.saved("ThreadCount"), std::string("12"));
    QCOMPARE(s.warnings(), 0);
    QAccessibleEditableTextInterface* editable = box->editableTextInterface();
    QVERIFY(editable);
    editable->replaceText(0, 2, QStringLiteral("30"));
    QCOMPARE(s.warnings(), 1);
    QCOMPARE(s.dialogs.shown.back().text, threadWarning);
    QCOMPARE(s.window->settings().threadCount(), 12);
    QCOMPARE(s.saved("ThreadCount"), std::string("12"));
  }

  void checkBoxesWriteTheirKeysAtOnce_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("flag");
    QTest::newRow("chkMode") << "chkMode" << "checkedMode" << int(Flag::Mode);
    QTest::newRow("chkVideo") << "chkVideo" << "checkedVideo" << int(Flag::Video);
    QTest::newRow("chkAudio") << "chkAudio" << "checkedAudio" << int(Flag::Audio);
    QTest::newRow("chkBgMusic") << "chkBgMusic" << "checkedBgMusic" << int(Flag::BgMusic);
    QTest::newRow("chkSaveBreakVideo") << "chkSaveBreakVideo" << "checkedSaveBreakVideo"
                                       << int(Flag::SaveBreakVideo);
    QTest::newRow("chkAutoStartDownload") << "chkAutoStartDownload" << "checkedAutoStartDownload"
                                          << int(Flag::AutoStartDownload);
  }
  void checkBoxesWriteTheirKeysAtOnce() {
    QFETCH(QString, box);
    QFETCH(QString, key);
    QFETCH(int, flag);
    Started s;
    auto* check = s.control<QCheckBox>(box.toUtf8().constData());
    const bool before = check->isChecked();
    // By mouse, by an assistive tool's toggle action and by keyboard: each is the user's change.
    const std::function<void()> ways[] = {
        [&] { QTest::mouseClick(check, Qt::LeftButton); },
        [&] {
          QAccessible::queryAccessibleInterface(check)->actionInterface()->doAction(
              QAccessibleActionInterface::toggleAction());
        },
        [&] { QTest::mouseClick(check, Qt::LeftButton); },
        [&] {
          check->setFocus();
          QTest::keyClick(check, Qt::Key_Space);
        },
    };
    bool expected = before;
    for (const auto& toggle : ways) {
      expected = !expected;
      toggle();
      QCOMPARE(check->isChecked(), expected);
      QCOMPARE(s.window->settings().flag(Flag(flag)), expected);
      QCOMPARE(QString::fromStdString(s.saved(key.toUtf8().constData())),
               expected ? QStringLiteral("真") : QStringLiteral("假"));
    }
    // A fresh start reads back what was written.
    util::Settings reread(s.dir.path().toStdString());
    reread.load();
    QCOMPARE(reread.flag(Flag(flag)), before);
  }

  void unusableSaveFoldersBecomeTheDownloadFolder_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("usable");
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("blanks") << QByteArray("   ") << false;
    QTest::newRow("relative") << QByteArray("videos") << false;
    QTest::newRow("a file") << QByteArray("@/Bin/setting.ini") << false;
    QTest::newRow("below a file") << QByteArray("@/Bin/setting.ini/videos") << false;
    QTest::newRow("not writable") << QByteArray("/proc/fetchora-videos") << false;
    QTest::newRow("to be made") << QByteArray("@/saved/videos") << true;
    QTest::newRow("existing") << QByteArray("@/Bin") << true;
  }
  void unusableSaveFoldersBecomeTheDownloadFolder() {
    QFETCH(QByteArray, value);
    QFETCH(bool, usable);
    Started s;
    const QByteArray folder = QByteArray(value).replace('@', s.dir.path().toUtf8());
    s.dir.writeSettings("[Setting]\npubSaveDir=" + folder + "\n");
    s.window = std::make_unique<shell::MainWindow>(s.dir.path(), s.dialogs);
    QVERIFY(s.window->initialize());
    const QString fallback = s.dir.file(QStringLiteral("Download"));
    QCOMPARE(QString::fromStdString(s.window->settings().saveDir()), usable ? QString::fromUtf8(folder) : fallback);
    QCOMPARE(s.control<QLineEdit>("txtSavePath")->text(), usable ? QString::fromUtf8(folder) : fallback);
    if (usable) {
      QVERIFY(!s.window->statusText().contains(fallback));
    } else {
      QVERIFY2(s.window->statusText().endsWith(QStringLiteral("已改用：") + fallback),
               qPrintable(s.window->statusText()));
    }
    // The file keeps what the user wrote; nothing was made for the probe.
    QCOMPARE(QByteArray::fromStdString(s.saved("pubSaveDir")).trimmed(), folder.trimmed());
    QVERIFY(!QFileInfo::exists(s.dir.file(QStringLiteral("saved"))));
  }

  void cancelledPickerResetsTheSaveFolder() {
    Started s("[Setting]\npubSaveDir=/srv/videos\n");
    QCOMPARE(s.control<QLineEdit>("txtSavePath")->text(), QStringLiteral("/srv/videos"));
    QTest::mouseClick(s.control<QPushButton>("btnSelectPath"), Qt::LeftButton);
    QCOMPARE(s.dialogs.shown.back().kind, QStringLiteral("folder"));
    QCOMPARE(s.dialogs.shown.back().text, QStringLiteral("请选择视频输出目录："));
    const QString fallback = s.dir.file(QStringLiteral("Download"));
    QCOMPARE(s.control<QLineEdit>("txtSavePath")->text(), fallback);
    QCOMPARE(s.window->settings().saveDir(), fallback.toStdString());
    QCOMPARE(s.saved("pubSaveDir"), fallback.toStdString());
  }

  void pickedFolderIsTrimmedAndKeptVerbatim() {
    Started s;
    const QString odd = QStringLiteral("/srv/a,b=c;d #视频");
    s.dialogs.pickings.push_back(QStringLiteral("  ") + odd + QStringLiteral(" "));
    QTest::mouseClick(s.control<QPushButton>("btnSelectPath"), Qt::LeftButton);
    QCOMPARE(s.window->settings().saveDir(), odd.toStdString());
    util::Settings reread(s.dir.path().toStdString());
    reread.load();
    QCOMPARE(reread.saveDir(), odd.toStdString());
  }

  void typingTheSaveFolderByHandChangesNothing() {
    Started s;
    auto* box = s.control<QLineEdit>("txtSavePath");
    box->selectAll();
    QTest::keyClicks(box, QStringLiteral("/elsewhere"));
    QCOMPARE(s.window->settings().saveDir(), s.dir.file(QStringLiteral("Download")).toStdString());
    QVERIFY(!QFile::exists(s.dir.file(QStringLiteral("Bin/setting.ini"))));
  }

  void fileKeepsOtherContentAndRefusesLineBreaks() {
    RunDir dir;
    dir.writeSettings("[Other]\nkeep=this\n[Setting]\nThreadCount=3\n");
    util::IniFile file(dir.settingsPath());
    QVERIFY(file.write("Setting", "checkedMode", "真"));
    QCOMPARE(file.read("Other", "keep", ""), std::string("this"));
    QCOMPARE(file.read("Setting", "ThreadCount", ""), std::string("3"));
    QCOMPARE(file.read("Setting", "checkedMode", ""), std::string("真"));
    // A folder name with a line break would otherwise add a line of its own choosing.
    const QByteArray before = dir.settingsText();
    QVERIFY(!file.write("Setting", "pubSaveDir", "/srv/x\nThreadCount=99"));
    QCOMPARE(dir.settingsText(), before);

    util::Settings settings(dir.path().toStdString());
    settings.load();
    settings.setSaveDir("/srv/x\nThreadCount=99");
    QCOMPARE(settings.saveDir(), std::string("/srv/x\nThreadCount=99"));
    QCOMPARE(dir.settingsText(), before);
  }

  // A hand-edited file with a repeated key, a comment or a stray line still reads, and a write
  // changes only the line of its key.
  void handEditedFileKeepsEverythingAWriteDoesNotTouch() {
    RunDir dir;
    dir.writeSettings("; my notes\r\n[setting]\r\nThreadCount = 12\r\nthreadcount=30\r\nstray line\r\n"
                      "pubSaveDir=/srv/a=b,c\r\n\r\n[Other]\r\nkeep=this\r\n");
    util::IniFile file(dir.settingsPath());
    QCOMPARE(file.read("Setting", "ThreadCount", ""), std::string("12"));
    QCOMPARE(file.read("Setting", "pubSaveDir", ""), std::string("/srv/a=b,c"));
    QVERIFY(file.write("Setting", "ThreadCount", "8"));
    QVERIFY(file.write("Setting", "checkedMode", "假"));
    QVERIFY(file.write("New", "k", "v"));
    QCOMPARE(dir.settingsText(),
             QByteArray("; my notes\r\n[setting]\r\nThreadCount=8\r\nthreadcount=30\r\nstray line\r\n"
                        "pubSaveDir=/srv/a=b,c\r\ncheckedMode=假\r\n\r\n[Other]\r\nkeep=this\r\n\r\n[New]\r\nk=v\r\n"));
  }

  void unwritableFileKeepsTheValueInMemory() {
    RunDir dir;
    QDir().mkpath(dir.file(QStringLiteral("Bin/setting.ini")));  // a folder where the file should be
    util::Settings settings(dir.path().toStdString());
    settings.load();
    QVERIFY(settings.setThreadCount(4));
    QCOMPARE(settings.threadCount(), 4);
  }
};

QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
