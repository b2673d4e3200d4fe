// How soon an FLV live's first byte is on disk once its row is added (the page analysis adds the
// row and starts the recording at once): the recorder, which reads the stream itself on one
// connection, side by side with the two connections of a codec look by ffprobe followed by ffmpeg
// reading the address (the reference: how the recorder started before it read the stream itself).
//
//   bench_live_start [RUNS=7]
//
// Both read the same local live FLV stream (tests/download/fixtures/fault_stream.py, 320x240
// H.264 and AAC, a key frame every half second), one run after the other, alternately.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "download/childprocess.h"
#include "download/liveffmpeg.h"
#include "download/liverecorder.h"
#include "util/plainfrontend.h"
#include "util/tasklist.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Waits until file holds a byte; the milliseconds since started, or -1 after the limit.
double firstByte(const fs::path& file, Clock::time_point started) {
  while (Clock::now() - started < 20s) {
    std::error_code ec;
    if (fs::file_size(file, ec) > 0 && !ec)
      return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

// The reference: ffprobe reads the codecs (as the recorder did: half a second of analysis, 64 KB),
// then ffmpeg records the address.
double twoConnections(const std::string& address, const fs::path& out) {
  const auto started = Clock::now();
  download::ChildProcess probe;
  if (!probe.start({"/usr/bin/ffprobe", "-v", "error", "-rw_timeout", "10000000", "-analyzeduration", "500000",
                    "-probesize", "65536", "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0", address}))
    return -1;
  probe.waitForExit(20s);
  download::ChildProcess ffmpeg;
  download::ChildProcess::Options group;
  group.ownProcessGroup = true;
  if (!ffmpeg.start({"/usr/bin/ffmpeg", "-xerror", "-rw_timeout", "10000000", "-i", address, "-c", "copy",
                     "-flush_packets", "1", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4",
                     "-y", out.string()},
                    group))
    return -1;
  const double ms = firstByte(out, started);
  ::kill(-ffmpeg.pid(), SIGINT);
  ffmpeg.waitForExit(10s);
  return ms;
}

// The recorder: from startRecording to the first byte of Download/TASK.mp4.
double recorder(const fs::path& run, const std::string& address, int n) {
  util::PlainFrontend frontend(run.string());
  download::LiveRecorder live(frontend);
  const std::string taskId = "1700000000000-" + std::to_string(100000 + n);
  frontend.taskList(util::ListKind::Live).add(util::liveTask("", address, taskId, taskId));
  const auto started = Clock::now();
  live.startRecording(taskId);
  return firstByte(run / "Download" / (taskId + ".mp4"), started);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  if (runs < 1) {
    std::fprintf(stderr, "usage: bench_live_start [RUNS=7]\n");
    return 2;
  }
  // The source path as the compiler saw it, taken before the working directory changes.
  const fs::path server = fs::absolute(fs::path(__FILE__)).parent_path().parent_path() / "tests/download/fixtures/fault_stream.py";
  const fs::path root = fs::temp_directory_path() / ("fetchora-bench-start-" + std::to_string(::getpid()));
  const fs::path run = root / "run";
  fs::create_directories(run / "Bin");
  fs::create_directories(run / "Download");
  fs::create_directories(root / "stream");
  fs::create_symlink("/usr/bin/ffmpeg", run / "Bin" / "ffmpeg");
  fs::create_symlink("/usr/bin/ffprobe", run / "Bin" / "ffprobe");
  fs::current_path(run);

  download::ChildProcess stream;
  if (!stream.start({"/usr/bin/python3", server.string(), "/usr/bin/ffmpeg", (root / "stream").string(), "--duration",
                     "600"})) {
    std::fprintf(stderr, "cannot start %s\n", server.c_str());
    return 1;
  }
  std::string out;
  while (out.find('\n') == std::string::npos)
    if (stream.read(out, 20s) != download::ChildProcess::Read::Output) break;
  const std::string port = out.substr(5, out.find('\n') - 5);
  const std::string address = "http://127.0.0.1:" + port + "/live/room.flv";
  std::vector<double> before;
  std::vector<double> after;
  for (int n = 0; n < runs; ++n) {
    before.push_back(twoConnections(address, root / ("reference" + std::to_string(n) + ".mp4")));
    after.push_back(recorder(run, address, n));
  }
  const double b = median(before);
  const double a = median(after);
  std::printf("FLV live, start to first byte on disk, median of %d runs\n", runs);
  std::printf("ffprobe then ffmpeg (two connections) %8.1f ms\n", b);
  std::printf("recorder (one connection)             %8.1f ms\n", a);
  std::printf("ratio recorder / two connections: %.3f\n", b > 0 ? a / b : -1);
  ::kill(stream.pid(), SIGTERM);
  stream.waitForExit(5s);
  fs::current_path(root.parent_path());
  fs::remove_all(root);
  return a > 0 && b > 0 ? 0 : 1;
}
