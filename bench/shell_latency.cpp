// How long the window's thread takes to answer while worker threads write progress into the task
// lists. A probe thread posts a timestamped call to the GUI thread every few milliseconds; the delay
// until it runs is the event latency. Measured idle, then under the paced load of four writers
// sharing 1,000 cell writes per second for ten seconds, then under an unpaced flood, then while the
// preview strip makes the thumbnails of 24 pictures of 4000 x 3000. Prints each against the idle
// reference as a ratio, and how long the thumbnails took.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMetaObject>
#include <QPainter>
#include <QTemporaryDir>
#include <QToolButton>

#include "shell/mainwindow.h"
#include "shell/previewstrip.h"
#include "shell/qtdialogs.h"
#include "shell/tasktable.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto probeInterval = std::chrono::milliseconds(5);
constexpr int writerCount = 4;
constexpr int writesPerSecond = 1000;
constexpr int rowsPerList = 100;

struct Stats {
  double mean = 0, p50 = 0, p99 = 0, max = 0;
  std::size_t samples = 0;
};

class Probe {
public:
  explicit Probe(QObject* gui) : gui_(gui) {}

  // Probes until stop is set; returns the latencies in milliseconds.
  Stats run(const std::atomic<bool>& stop) {
    {
      std::lock_guard lock(mutex_);
      latencies_.clear();
    }
    auto next = Clock::now();
    while (!stop.load()) {
      const auto sent = Clock::now();
      QMetaObject::invokeMethod(
          gui_,
          [this, sent] {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            std::lock_guard lock(mutex_);
            latencies_.push_back(ms);
          },
          Qt::QueuedConnection);
      next += probeInterval;
      std::this_thread::sleep_until(next);
    }
    // Lets the last probes arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> values;
    {
      std::lock_guard lock(mutex_);
      values = latencies_;
    }
    Stats stats;
    if (values.empty()) return stats;
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (const double v : values) sum += v;
    stats.samples = values.size();
    stats.mean = sum / static_cast<double>(values.size());
    stats.p50 = values[values.size() / 2];
    stats.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    stats.max = values.back();
    return stats;
  }

private:
  QObject* gui_;
  std::mutex mutex_;
  std::vector<double> latencies_;
};

// Writes state and progress texts into random rows of the three lists; paced when perSecond > 0.
long long writeCells(std::vector<util::TaskList*> lists, int seed, int perSecond,
                     const std::atomic<bool>& stop) {
  std::mt19937 random(static_cast<unsigned>(seed));
  std::uniform_int_distribution<int> rowOf(0, rowsPerList - 1);
  long long writes = 0;
  auto next = Clock::now();
  const auto step = perSecond > 0 ? std::chrono::nanoseconds(1'000'000'000LL / perSecond)
                                  : std::chrono::nanoseconds(0);
  while (!stop.load()) {
    util::TaskList* list = lists[static_cast<std::size_t>(writes % 3)];
    const int row = rowOf(random);
    if (writes % 2 == 0) {
      const std::string text = "已下载 " + std::to_string(writes % 1000) + " / 1000 (" + std::to_string(writes % 100) + "%)";
      list->changeAt(row, [&text](util::Task& task) { util::setProgressOf(task, text); });
    } else {
      const util::TaskState state = writes % 4 == 1 ? util::TaskState::Downloading : util::TaskState::Joining;
      list->changeAt(row, [state](util::Task& task) { util::setStateOf(task, state); });
    }
    ++writes;
    if (perSecond > 0) {
      next += step;
      std::this_thread::sleep_until(next);
    }
  }
  return writes;
}

Stats measure(Probe& probe, std::vector<util::TaskList*> lists, std::chrono::seconds length,
              int perWriter, long long* writes) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  std::vector<long long> counts(perWriter < 0 ? 0 : writerCount, 0);
  if (perWriter >= 0)
    for (int i = 0; i < writerCount; ++i)
      writers.emplace_back([&, i] { counts[static_cast<std::size_t>(i)] = writeCells(lists, i + 1, perWriter, stop); });
  std::thread timer([&] {
    std::this_thread::sleep_for(length);
    stop.store(true);
  });
  const Stats stats = probe.run(stop);
  timer.join();
  for (auto& writer : writers) writer.join();
  if (writes) {
    *writes = 0;
    for (const long long count : counts) *writes += count;
  }
  return stats;
}

void print(const char* name, const Stats& stats, const Stats& idle, long long writes, int seconds) {
  std::printf("%-22s samples %6zu  mean %7.3f ms  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms", name,
              stats.samples, stats.mean, stats.p50, stats.p99, stats.max);
  if (writes > 0) std::printf("  writes/s %9.0f", static_cast<double>(writes) / seconds);
  if (&stats != &idle)
    std::printf("  ratio mean %.2f  p99 %.2f", stats.mean / std::max(idle.mean, 1e-6),
                stats.p99 / std::max(idle.p99, 1e-6));
  std::printf("\n");
}

}  // namespace

int main(int argc, char* argv[]) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir runDir;
  shell::QtDialogs dialogs;
  shell::MainWindow window(runDir.path(), dialogs);
  window.show();

  std::vector<util::TaskList*> lists{&window.goodsList(), &window.replayList(), &window.liveList()};
  for (util::TaskList* list : lists)
    for (int r = 0; r < rowsPerList; ++r)
      list->add(util::replayTask("https://example.invalid/page/" + std::to_string(r), "https://example.invalid/v.m3u8",
                                 "任务", "1700000000000-" + std::to_string(100000 + r)));

  // A finished product of 24 large pictures, first in the product list, for the strip to show.
  constexpr int pictures = 24;
  const QString folder = runDir.path() + QStringLiteral("/Download/大图");
  QDir().mkpath(folder + QStringLiteral("/MainImages"));
  for (int i = 0; i < pictures; ++i) {
    QImage picture(4000, 3000, QImage::Format_RGB32);
    QPainter paint(&picture);
    paint.fillRect(picture.rect(), QLinearGradient(0, 0, 4000, 3000));
    paint.fillRect(QRect(i * 100, i * 80, 1500, 1000), QColor::fromHsv(i * 15, 200, 200));
    paint.end();
    picture.save(folder + QStringLiteral("/MainImages/%1.jpg").arg(i + 1), "JPG", 90);
  }
  util::ProductTask big = util::productTask("https://example.invalid/g", "大图", "1", "1700000000000-999999");
  big.state = util::TaskState::Done;
  big.savedPath = folder.toStdString();
  window.goodsList().changeAt(0, [&big](util::Task& task) { task = big; });
  auto* goods = window.findChild<shell::TaskTable*>(QStringLiteral("lstGoodsVideo"));
  auto* strip = goods->parentWidget()->findChild<shell::PreviewStrip*>();
  std::atomic<bool> thumbnailsDone{false};
  QObject::connect(strip, &shell::PreviewStrip::shown, [&] { thumbnailsDone = true; });

  Probe probe(&window);
  Stats idle, paced, flood, thumbnails;
  double thumbnailSeconds = 0;
  long long pacedWrites = 0, floodWrites = 0;
  constexpr int idleSeconds = 3, pacedSeconds = 10, floodSeconds = 3;
  std::thread controller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // first paint
    idle = measure(probe, lists, std::chrono::seconds(idleSeconds), -1, nullptr);
    paced = measure(probe, lists, std::chrono::seconds(pacedSeconds), writesPerSecond / writerCount,
                    &pacedWrites);
    flood = measure(probe, lists, std::chrono::seconds(floodSeconds), 0, &floodWrites);
    {
      std::atomic<bool> stop{false};
      const auto asked = Clock::now();
      std::thread watcher([&] {
        while (!thumbnailsDone.load() && Clock::now() - asked < std::chrono::seconds(60))
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        thumbnailSeconds = std::chrono::duration<double>(Clock::now() - asked).count();
        stop = true;
      });
      QMetaObject::invokeMethod(goods, [goods] { goods->setCurrentIndex(goods->model()->index(0, 0)); },
                                Qt::QueuedConnection);
      thumbnails = probe.run(stop);
      watcher.join();
    }
    // exit() rather than quit(), which would first ask the window to close.
    QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
  const int result = QApplication::exec();
  controller.join();

  std::printf("GUI thread event latency, %d writer threads, %d rows per list\n", writerCount,
              rowsPerList);
  print("idle (reference)", idle, idle, 0, idleSeconds);
  print("1,000 writes/s", paced, idle, pacedWrites, pacedSeconds);
  print("unpaced flood", flood, idle, floodWrites, floodSeconds);
  int made = 0;
  for (int i = 0; i < pictures; ++i)
    if (strip->button(i) && !strip->button(i)->property("thumbnail").value<QImage>().isNull()) ++made;
  print("24 thumbnails", thumbnails, idle, 0, 0);
  std::printf("thumbnails made: %d of %d\n", made, pictures);
  std::printf("target: the window answers within 50 ms under 1,000 writes/s: %s (max %.3f ms)\n",
              paced.max < 50.0 ? "met" : "missed", paced.max);
  std::printf("thumbnails of %d pictures of 4000 x 3000: %.3f s off the window's thread (target < 2 s: %s), "
              "the window answering meanwhile within max %.3f ms\n",
              pictures, thumbnailSeconds, thumbnailsDone.load() && thumbnailSeconds < 2.0 ? "met" : "missed",
              thumbnails.max);
  return result;
}
