// The figures a running task's row shows beside its progress cell, read from aria2c's readout and
// notices and from ffmpeg's reports.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/transferfigures.h"
#include "tests/support/shopsite.h"

namespace {

TEST(TransferFigures, Aria2cSizes) {
  const struct {
    const char* text;
    long long bytes;
  } cases[] = {{"12B", 12},          {"400KiB", 409'600},     {"1.5MiB/3MiB", 1'572'864},
               {"2GiB", 2147483648}, {"0B", 0},               {"KiB", -1},
               {"12 KiB", -1},       {"3.2MB", -1},           {"", -1}};
  for (const auto& c : cases) EXPECT_EQ(download::aria2cSize(c.text), c.bytes) << c.text;
}

TEST(TransferFigures, Aria2cReadoutAndFinishedFiles) {
  shop_test::ScratchDir run;
  std::filesystem::create_directories(run.path / "Download/T/M");
  shop_test::writeFile(run.path / "Download/T/M/1.jpg", std::string(5000, 'x'));
  download::Aria2cFigures figures(run.path.string());
  EXPECT_EQ(figures.figures().bytes, -1);
  // One file running, the readout line ended by a carriage return.
  EXPECT_TRUE(figures.feed("[#2089b0 400KiB/33MiB(1%) CN:1 DL:115KiB ETA:4m51s]\r"));
  EXPECT_EQ(figures.figures().bytes, 409'600);
  EXPECT_EQ(figures.figures().bytesPerSecond, 117'760);
  // Several at once, the line split across pieces.
  EXPECT_FALSE(figures.feed("[DL:1.0MiB][#a1 1MiB/2MiB(50%) CN:1][#b2 1MiB/4Mi"));
  EXPECT_TRUE(figures.feed("B(25%) CN:1]\n"));
  EXPECT_EQ(figures.figures().bytes, 2 * 1'048'576);
  EXPECT_EQ(figures.figures().bytesPerSecond, 1'048'576);
  // A finished file counts by its size on disk; the readout after it shows the rest.
  figures.feed("[NOTICE] Download complete: Download/T/M/1.jpg\n[#b2 2MiB/4MiB(50%) CN:1 DL:1MiB]\n");
  EXPECT_EQ(figures.figures().bytes, 5000 + 2 * 1'048'576);
  // Lines of other kinds change nothing.
  EXPECT_FALSE(figures.feed("Download Results:\ngid   |stat|avg speed  |path/URI\n(OK):download completed.\n"));
}

TEST(TransferFigures, FfmpegSizeAndRate) {
  EXPECT_EQ(download::ffmpegReportedBytes("frame=  10 fps=0.0 q=-1.0 size=     256kB time=00:00:01.00 bitrate="), 262'144);
  EXPECT_EQ(download::ffmpegReportedBytes("size=N/A time=00:00:01.00"), -1);
  EXPECT_EQ(download::ffmpegReportedBytes("size=1kB time=1\rsize=    2048kB time=2"), 2'097'152);
  EXPECT_EQ(download::ffmpegReportedBytes("Lsize=    1024kB time=00:00:09.00"), 1'048'576);
  EXPECT_EQ(download::ffmpegReportedBytes("Press [q] to stop"), -1);

  using Clock = download::FfmpegFigures::Clock;
  const Clock::time_point start{};
  download::FfmpegFigures figures;
  EXPECT_TRUE(figures.feed("size=     100kB time=00:00:01.00", start));
  EXPECT_EQ(figures.figures().bytesPerSecond, -1);
  // Half a second is too short to tell a rate.
  figures.feed("size=     200kB time=00:00:01.50", start + std::chrono::milliseconds(500));
  EXPECT_EQ(figures.figures().bytesPerSecond, -1);
  figures.feed("size=    2148kB time=00:00:03.00", start + std::chrono::seconds(2));
  EXPECT_EQ(figures.figures().bytes, 2148 * 1024);
  EXPECT_EQ(figures.figures().bytesPerSecond, 1024 * 1024);
  EXPECT_FALSE(figures.feed("no report here", start + std::chrono::seconds(3)));
}

}  // namespace
