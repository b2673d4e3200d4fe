// The window on screens of several sizes and densities: at 96 DPI and wherever there is room it has
// its design size (812 × 545 in 96 DPI units); a lower screen gets a lower window, inside the free
// area, whose pages scroll so that every control can still be reached. Each screen is a run of this
// program of its own on the offscreen platform, set up by a screen description file.

#include <cstdio>
#include <cstring>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "rundir.h"
#include "scripteddialogs.h"
#include "shell/mainwindow.h"

namespace {

// The measuring run: shows the window and prints one line, "FRAME x y w h AREA x y w h SIZE w h" and
// "UNREACHABLE name" for each button that scrolling its page does not bring into view.
int measure(int argc, char** argv) {
  QApplication app(argc, argv);
  RunDir dir;
  ScriptedDialogs dialogs;
  shell::MainWindow window(dir.path(), dialogs);
  if (!window.initialize()) return 3;
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 4;
  const QRect frame = window.frameGeometry();
  const QRect area = window.screen()->availableGeometry();
  std::printf("FRAME %d %d %d %d AREA %d %d %d %d SIZE %d %d", frame.x(), frame.y(), frame.width(), frame.height(),
              area.x(), area.y(), area.width(), area.height(), window.width(), window.height());
  auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("selMainTabs"));
  for (int page = 0; page < tabs->count(); ++page) {
    tabs->setCurrentIndex(page);
    QCoreApplication::processEvents();
    auto* scroll = qobject_cast<QScrollArea*>(tabs->widget(page));
    for (QAbstractButton* button : tabs->widget(page)->findChildren<QAbstractButton*>()) {
      if (!button->isVisibleTo(tabs->widget(page))) continue;
      if (scroll) scroll->ensureWidgetVisible(button, 0, 0);
      QCoreApplication::processEvents();
      const QRect shown(button->mapTo(&window, QPoint(0, 0)), button->size());
      const QRect pageArea(tabs->widget(page)->mapTo(&window, QPoint(0, 0)), tabs->widget(page)->size());
      if (!pageArea.contains(shown) || !window.rect().contains(shown))
        std::printf(" UNREACHABLE %s", qPrintable(button->objectName()));
    }
  }
  std::printf("\n");
  return 0;
}

}  // namespace

class ScreenFitTest : public QObject {
  Q_OBJECT

private slots:
  void windowFitsTheScreen_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("dpi");
    QTest::addColumn<bool>("designSize");
    QTest::newRow("1920×1080 at 96 DPI") << 1920 << 1080 << 96 << true;
    QTest::newRow("1024×600 at 96 DPI") << 1024 << 600 << 96 << true;
    QTest::newRow("1366×768 at 120 DPI") << 1366 << 768 << 120 << true;
    QTest::newRow("1920×1200 at 144 DPI") << 1920 << 1200 << 144 << true;
    QTest::newRow("1280×800 at 144 DPI") << 1280 << 800 << 144 << false;
    QTest::newRow("1920×1080 at 192 DPI") << 1920 << 1080 << 192 << false;
    QTest::newRow("1024×480 at 96 DPI") << 1024 << 480 << 96 << false;
  }
  void windowFitsTheScreen() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, dpi);
    QFETCH(bool, designSize);
    QTemporaryDir dir;
    QFile config(dir.filePath(QStringLiteral("screen.json")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": %1, "
                                "\"height\": %2, \"logicalDpi\": %3, \"logicalBaseDpi\": 96, \"dpr\": 1}]}")
                     .arg(width)
                     .arg(height)
                     .arg(dpi)
                     .toUtf8());
    config.close();

    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config.fileName());
    run.setProcessEnvironment(environment);
    run.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--measure")});
    QVERIFY(run.waitForFinished(60000));
    QCOMPARE(run.exitCode(), 0);
    const QString line = QString::fromUtf8(run.readAllStandardOutput()).trimmed();
    const QStringList words = line.split(u' ');
    QVERIFY2(words.size() >= 13 && words[0] == QStringLiteral("FRAME") && words[5] == QStringLiteral("AREA") &&
                 words[10] == QStringLiteral("SIZE"),
             qPrintable(line));
    const QRect frame(words[1].toInt(), words[2].toInt(), words[3].toInt(), words[4].toInt());
    const QRect area(words[6].toInt(), words[7].toInt(), words[8].toInt(), words[9].toInt());
    const QSize size(words[11].toInt(), words[12].toInt());
    // The screen's own units: dpi / 96 physical pixels to each unit.
    QCOMPARE(area.height(), qRound(height * 96.0 / dpi));
    QVERIFY2(frame.top() >= area.top() && frame.bottom() <= area.bottom(), qPrintable(line));
    // The design size is the window's inside; a screen too low for it and the frame gets all its height.
    if (designSize)
      QCOMPARE(size, QSize(shell::MainWindow::designWidth, shell::MainWindow::designHeight));
    else
      QCOMPARE(frame.height(), area.height());
    QVERIFY2(!line.contains(QStringLiteral("UNREACHABLE")), qPrintable(line));
  }
};

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--measure") == 0) return measure(argc, argv);
  QApplication app(argc, argv);
  ScreenFitTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "screenfit_test.moc"
