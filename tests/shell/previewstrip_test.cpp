// The preview strip below the task lists: a product's pictures in their order, a recording's frame
// with its length, size and picture, a running recording's latest frame again every ten seconds,
// and a click that opens the file shown; thumbnails made off the window's thread.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest>

#include "rundir.h"
#include "scripteddialogs.h"
#include "shell/mainwindow.h"
#include "shell/previewstrip.h"
#include "shell/thumbnailer.h"
#include "shell/tasktable.h"
#include "util/taskrecord.h"

namespace {

const QString distBin = QStringLiteral(FETCHORA_DIST_DIR "/Bin");

struct Started {
  Started() : dir(QStringLiteral("app"), {QStringLiteral("aria2c"), QStringLiteral("Haltrec")}), window((link(), dir.path()), dialogs) {
    window.setUrlOpener([this](const QUrl& address) {
      opened.push_back(address);
      return true;
    });
    window.setEngineStopper([] {});
    ok = window.initialize();
    window.show();
  }
  // The real ffmpeg and ffprobe, which make the frames.
  void link() {
    for (const char* tool : {"ffmpeg", "ffprobe"})
      QFile::link(distBin + QLatin1Char('/') + QLatin1String(tool), dir.file(QStringLiteral("Bin/") + QLatin1String(tool)));
  }
  shell::TaskTable* table(const char* name) { return window.findChild<shell::TaskTable*>(QString::fromLatin1(name)); }
  shell::PreviewStrip* strip(shell::TaskTable* table) {
    return table->parentWidget()->findChild<shell::PreviewStrip*>();
  }

  RunDir dir;
  ScriptedDialogs dialogs;
  shell::MainWindow window;
  std::vector<QUrl> opened;
  bool ok = false;
};

bool writeImage(const QString& path, QColor color, QSize size = {64, 48}) {
  QDir().mkpath(QFileInfo(path).path());
  QImage image(size, QImage::Format_RGB32);
  image.fill(color);
  return image.save(path);
}

// A clip of one colour, seconds long, made by ffmpeg.
bool writeClip(const QString& path, const QString& color, double seconds) {
  QDir().mkpath(QFileInfo(path).path());
  return QProcess::execute(distBin + QStringLiteral("/ffmpeg"),
                           {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                            QStringLiteral("lavfi"), QStringLiteral("-i"),
                            QStringLiteral("color=%1:size=320x240:rate=10").arg(color), QStringLiteral("-t"),
                            QString::number(seconds), QStringLiteral("-c:v"), QStringLiteral("mpeg4"), path}) == 0;
}

QImage thumbnailOf(shell::PreviewStrip* strip, int index) {
  return strip->button(index) ? strip->button(index)->property("thumbnail").value<QImage>() : QImage();
}

}  // namespace

class PreviewStripTest : public QObject {
  Q_OBJECT

private slots:
  void productImagesInTheirOrderAndAClickOpensOne() {
    Started s;
    QVERIFY(s.ok);
    const QString folder = s.dir.file(QStringLiteral("Download/保温杯"));
    const QStringList images{"MainImages/1.jpg", "MainImages/2.jpg", "MainImages/10.jpg", "Description/2.jpg",
                             "Description/2-2.jpg", "Description/3.png"};
    for (const QString& image : images) QVERIFY(writeImage(folder + QLatin1Char('/') + image, Qt::red));
    // Not a picture yet: aria2c is still writing it.
    QVERIFY(writeImage(folder + QStringLiteral("/Description/4.jpg"), Qt::red));
    QFile(folder + QStringLiteral("/Description/4.jpg.aria2")).open(QIODevice::WriteOnly);
    util::ProductTask product = util::productTask("https://shop.test/g", "保温杯", "77", "1700000000000-000001");
    product.state = util::TaskState::Done;
    product.savedPath = folder.toStdString();
    s.window.goodsList().add(product);
    s.window.goodsList().add(util::productTask("https://shop.test/h", "还没有", "78", "1700000000000-000002"));
    shell::TaskTable* table = s.table("lstGoodsVideo");
    table->taskModel()->sync();
    shell::PreviewStrip* strip = s.strip(table);
    QVERIFY(strip);
    QVERIFY(!strip->isVisible());

    QSignalSpy shown(strip, &shell::PreviewStrip::shown);
    table->setCurrentIndex(table->model()->index(0, 0));
    QVERIFY(shown.wait(20000));
    QStringList expected;
    for (const QString& image : images) expected << folder + QLatin1Char('/') + image;
    QCOMPARE(strip->files(), expected);
    QVERIFY(strip->isVisible());
    for (int i = 0; i < images.size(); ++i) QVERIFY2(!thumbnailOf(strip, i).isNull(), qPrintable(images[i]));
    QVERIFY(thumbnailOf(strip, 0).width() <= shell::Thumbnailer::width);
    // The thumbnails are kept under Bin/Temp.
    QVERIFY(!QDir(s.dir.file(QStringLiteral("Bin/Temp/thumbnails"))).entryList({QStringLiteral("*.png")}).isEmpty());

    QTest::mouseClick(strip->button(3), Qt::LeftButton);
    QCOMPARE(s.opened.size(), std::size_t{1});
    QCOMPARE(s.opened[0], QUrl::fromLocalFile(expected[3]));

    // A task with nothing saved shows nothing.
    table->setCurrentIndex(table->model()->index(1, 0));
    QVERIFY(!strip->isVisible());
    QVERIFY(strip->files().isEmpty());
  }

  void aRecordingShowsItsFrameAndLength() {
    Started s;
    const QString file = s.dir.file(QStringLiteral("saved/直播.mp4"));
    QVERIFY(writeClip(file, QStringLiteral("blue"), 3.0));
    util::LiveTask live = util::liveTask("https://live.test/r", "https://live.test/s.flv", "直播", "1700000000000-000003");
    live.state = util::TaskState::Done;
    live.savedPath = file.toStdString();
    s.window.liveList().add(live);
    shell::TaskTable* table = s.table("lstLiveVideo");
    table->taskModel()->sync();
    shell::PreviewStrip* strip = s.strip(table);
    QSignalSpy shown(strip, &shell::PreviewStrip::shown);
    table->setCurrentIndex(table->model()->index(0, 0));
    QVERIFY(shown.wait(20000));
    QCOMPARE(strip->files(), QStringList{file});
    const QImage frame = thumbnailOf(strip, 0);
    QVERIFY(!frame.isNull());
    QVERIFY(qBlue(frame.pixel(frame.width() / 2, frame.height() / 2)) > 200);
    // "00:00:03.00 · 1.2 KB · 320×240": the length first, within half a second.
    const QStringList parts = strip->caption().split(QStringLiteral(" · "));
    QCOMPARE(parts.size(), 3);
    const QTime length = QTime::fromString(parts[0].left(8), QStringLiteral("HH:mm:ss"));
    QVERIFY2(length.isValid(), qPrintable(strip->caption()));
    QVERIFY2(std::abs(QTime(0, 0).msecsTo(length) + parts[0].mid(9).toInt() * 10 - 3000) <= 500, qPrintable(strip->caption()));
    QCOMPARE(parts[2], QStringLiteral("320×240"));
  }

  void aRunningRecordingShowsItsLatestFrameAgain() {
    Started s;
    const QString file = s.dir.file(QStringLiteral("Download/1700000000000-000004.mp4"));
    QVERIFY(writeClip(file, QStringLiteral("red"), 2.0));
    s.window.liveList().add(util::liveTask("https://live.test/r", "https://live.test/s.flv", "在录", "1700000000000-000004"));
    shell::TaskTable* table = s.table("lstLiveVideo");
    table->taskModel()->sync();
    shell::PreviewStrip* strip = s.strip(table);
    QSignalSpy shown(strip, &shell::PreviewStrip::shown);
    table->setCurrentIndex(table->model()->index(0, 0));
    QVERIFY(shown.wait(20000));
    QImage frame = thumbnailOf(strip, 0);
    QVERIFY(!frame.isNull());
    QVERIFY(qRed(frame.pixel(frame.width() / 2, frame.height() / 2)) > 200);
    // The recording goes on with other pictures: within 15 s the strip shows them.
    QVERIFY(writeClip(file, QStringLiteral("green"), 2.0));
    QTRY_VERIFY_WITH_TIMEOUT(!thumbnailOf(strip, 0).isNull() &&
                                 qGreen(thumbnailOf(strip, 0).pixel(frame.width() / 2, frame.height() / 2)) > 100 &&
                                 qRed(thumbnailOf(strip, 0).pixel(frame.width() / 2, frame.height() / 2)) < 100,
                             15000);
  }

  // The cache under Bin/Temp stays within its bound: the oldest thumbnails go first.
  void theCacheStaysWithinItsBound() {
    RunDir dir(QStringLiteral("app"), {});
    const QString cache = dir.file(QStringLiteral("Bin/Temp/thumbnails"));
    QDir().mkpath(cache);
    const qint64 piece = shell::Thumbnailer::cacheLimit / 4;
    for (int i = 0; i < 5; ++i) {
      QFile old(cache + QStringLiteral("/old-%1.png").arg(i));
      QVERIFY(old.open(QIODevice::WriteOnly));
      QVERIFY(old.resize(piece));
      old.close();
      // Oldest first: old-0 the oldest.
      QVERIFY(old.open(QIODevice::ReadWrite));
      QVERIFY(old.setFileTime(QDateTime::currentDateTime().addSecs(-100 + i), QFileDevice::FileModificationTime));
    }
    const QString picture = dir.file(QStringLiteral("p.png"));
    QVERIFY(writeImage(picture, Qt::blue));
    shell::Thumbnailer thumbnailer(dir.path());
    QSignalSpy ready(&thumbnailer, &shell::Thumbnailer::ready);
    thumbnailer.request(picture, shell::Thumbnailer::Kind::Image, 7);
    QVERIFY(ready.wait(20000));
    QCOMPARE(ready[0][0].toULongLong(), 7u);
    QVERIFY(!ready[0][2].value<QImage>().isNull());
    qint64 total = 0;
    QStringList left;
    for (const QFileInfo& f : QDir(cache).entryInfoList(QDir::Files)) {
      total += f.size();
      left << f.fileName();
    }
    QVERIFY2(total <= shell::Thumbnailer::cacheLimit, qPrintable(left.join(QLatin1Char(' '))));
    QVERIFY(!left.contains(QStringLiteral("old-0.png")));
    QVERIFY(!left.contains(QStringLiteral("old-1.png")));
    QVERIFY(left.contains(QStringLiteral("old-4.png")));
    QCOMPARE(left.size(), 4);  // three of the old ones and the new thumbnail
  }
};

QTEST_MAIN(PreviewStripTest)
#include "previewstrip_test.moc"
