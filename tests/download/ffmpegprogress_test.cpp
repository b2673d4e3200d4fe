#include "download/ffmpegprogress.h"

#include <string>

#include <gtest/gtest.h>

namespace {

const std::string report = "frame=  250 fps= 25 q=-1.0 size=    2048kB time=00:00:10.00 bitrate=1677.7kbits/s speed=2x";

// How each progress column reads a piece of ffmpeg's output: the replay and clip columns the
// piece's own report (the line after a "\r\n" when it spans one), the live column the last report
// of a burst.
TEST(FfmpegProgress, PiecesAndBursts) {
  struct {
    std::string piece, shown, last;
  } cases[] = {
      {report, "00:00:10.00", "00:00:10.00"},
      {"\r", "", ""},
      {"  \r\n", "", ""},
      {"Input #0, hls, from 'x.m3u8':", "", ""},
      {"frame= 1 time= 00:00:01.50  bitrate=N/A", "00:00:01.50", "00:00:01.50"},
      // An earlier line and the report after it.
      {"Press [q] to stop\r\n" + report + "\r\n", "00:00:10.00", "00:00:10.00"},
      // A burst: the piece shows its first report, the live column the last one.
      {"frame=1 time=00:00:01.00 bitrate=1k\rframe=2 time=00:00:02.00 bitrate=1k", "00:00:01.00",
       "00:00:02.00"},
      // A last report that tells no time leaves the one before it.
      {"frame=1 time=00:00:03.00 bitrate=1k\rframe=2 time= bitrate=1k", "00:00:03.00", "00:00:03.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download::progressTime(c.piece), c.shown) << c.piece;
    EXPECT_EQ(download::lastReportedTime(c.piece), c.last) << c.piece;
  }
}

}  // namespace
