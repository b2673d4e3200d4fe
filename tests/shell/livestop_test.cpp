// btnStopDownload in the real window: it stops the selected row's recording with the real stop
// tool, and the window keeps running its events while the recording closes its file.

#include <fstream>

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

#include "download/liverecorder.h"
#include "download/processrunner.h"
#include "rundir.h"
#include "scripteddialogs.h"
#include "shell/mainwindow.h"
#include "shell/tasktable.h"
#include "tests/support/qtwait.h"

namespace {

// Stands in for ffmpeg: records until SIGINT, then closes its file only once the test's timer has
// put a release file beside it, which can happen only while the window runs its events. What it
// records is a real transport stream: Bin/sample.head, then on closing Bin/sample.tail. A local file
// after -i (the MP4 made of a finished recording) is copied.
const char* fakeFfmpeg = R"(#!/bin/sh
eval out=\${$#}
bin=$(dirname "$0")
address=; previous=
for a in "$@"; do [ "$previous" = "-i" ] && address=$a; previous=$a; done
# The MP4 made of a finished recording: its input as it is.
case "$address" in Download/*|/*) cat "$address" > "$out"; exit 0 ;; esac
trap 'n=0; while [ ! -e "$out.release" ] && [ $n -lt 1000 ]; do sleep 0.02; n=$((n+1)); done; cat "$bin/sample.tail" >> "$out"; exit 255' INT
cat "$bin/sample.head" > "$out"
echo "frame=1 time=00:00:01.00 bitrate=1kbit/s"
while :; do sleep 0.05; done
)";

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class LiveStopTest : public QObject {
  Q_OBJECT

private slots:
  void init() {
    dir_ = std::make_unique<RunDir>(QStringLiteral("liverun"), QStringList{QStringLiteral("aria2c")});
    const QString ffmpeg = dir_->file(QStringLiteral("Bin/ffmpeg"));
    std::ofstream(ffmpeg.toStdString()) << fakeFfmpeg;
    QFile::setPermissions(ffmpeg, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY(QFile::link(QStringLiteral(FETCHORA_DIST_DIR "/Bin/ffprobe"), dir_->file(QStringLiteral("Bin/ffprobe"))));
    // Two seconds of real video, split at a packet boundary.
    const QString sample = dir_->file(QStringLiteral("Bin/sample.ts"));
    QCOMPARE(download::runCommand({FETCHORA_DIST_DIR "/Bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=64x48:rate=10", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-f", "mpegts", "-y", sample.toStdString()}),
             std::optional<int>(0));
    sample_ = readAll(sample);
    const qsizetype half = sample_.size() / 2 / 188 * 188;
    QFile head(dir_->file(QStringLiteral("Bin/sample.head")));
    QVERIFY(head.open(QIODevice::WriteOnly) && head.write(sample_.left(half)) == half);
    QFile tail(dir_->file(QStringLiteral("Bin/sample.tail")));
    QVERIFY(tail.open(QIODevice::WriteOnly) && tail.write(sample_.mid(half)) == sample_.size() - half);
    QVERIFY(QFile::link(QStringLiteral(FETCHORA_DIST_DIR "/Bin/Haltrec"), dir_->file(QStringLiteral("Bin/Haltrec"))));
    previous_ = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir_->path()));
    window_ = std::make_unique<shell::MainWindow>(dir_->path(), dialogs_);
    QVERIFY(window_->initialize());
    QVERIFY(QDir().mkpath(dir_->file(QStringLiteral("Saved"))));
    window_->settings().setSaveDir(dir_->file(QStringLiteral("Saved")).toStdString());
    window_->findChild<QTabWidget*>(QStringLiteral("selMainTabs"))->setCurrentIndex(2);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  }

  void cleanup() {
    window_.reset();
    QDir::setCurrent(previous_);
    dir_.reset();
  }

  void stopWithoutASelection() {
    auto* table = window_->findChild<shell::TaskTable*>(QStringLiteral("lstLiveVideo"));
    QVERIFY(table);
    table->clearSelection();
    QTest::mouseClick(window_->findChild<QPushButton*>(QStringLiteral("btnStopDownload")), Qt::LeftButton);
    QTRY_COMPARE(window_->statusText(), QStringLiteral("请先选择要操作的任务项"));
  }

  void stopKeepsTheWindowRunning() {
    const std::string taskId = "1700000000000-123456";
    const int row = window_->liveList().add(
        util::liveTask("https://mobile.yangkeduo.com/live.html?id=1", "http://127.0.0.1:9/live.m3u8", "窗口里停止", taskId));
    window_->liveRecorder().startRecording(taskId);
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(window_->liveList().cell(row, util::column::progress)), QStringLiteral("00:00:01.00"), 10000);

    auto* table = window_->findChild<shell::TaskTable*>(QStringLiteral("lstLiveVideo"));
    QTRY_VERIFY(table->model()->rowCount() > row);  // the view shows the store's rows a moment later
    table->selectRow(row);
    QCOMPARE(table->selectedRowIndices(), std::vector<int>{row});

    bool stopping = false;
    int ticksWhileStopping = 0;
    const QString release = dir_->file(QStringLiteral("Download/1700000000000-123456.mp4.release"));
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&] {
      if (stopping && ++ticksWhileStopping == 5) QFile(release).open(QIODevice::WriteOnly);
    });
    timer.start(10);
    stopping = true;
    QTest::mouseClick(window_->findChild<QPushButton*>(QStringLiteral("btnStopDownload")), Qt::LeftButton);
    // The stop runs on the session's thread; the window goes on meanwhile.
    QVERIFY(test_support::waitPumping([&] { return window_->liveRecorder().finished(taskId); }, std::chrono::milliseconds(30000)));
    stopping = false;

    QVERIFY(ticksWhileStopping >= 5);
    QCOMPARE(QString::fromStdString(window_->liveList().cell(row, util::column::state)), QStringLiteral("下载完成"));
    QVERIFY(window_->liveRecorder().finished(taskId));
    QCOMPARE(readAll(dir_->file(QStringLiteral("Saved/窗口里停止.mp4"))), sample_);
    QVERIFY(!QFile::exists(dir_->file(QStringLiteral("Download/1700000000000-123456.mp4"))));
  }

private:
  ScriptedDialogs dialogs_;
  QByteArray sample_;
  std::unique_ptr<RunDir> dir_;
  std::unique_ptr<shell::MainWindow> window_;
  QString previous_;
};

QTEST_MAIN(LiveStopTest)
#include "livestop_test.moc"
