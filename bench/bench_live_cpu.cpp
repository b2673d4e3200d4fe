// What a live recording costs the program itself, against what it costs ffmpeg: one recording of a
// local live stream (tests/download/fixtures/live_server.py) to its natural end, with the CPU time
// of this process (every thread) and of the recorder's ffmpeg side by side.
//
//   bench_live_cpu [SECONDS=60] [hls|flv|forms]
//
// hls records with "-c copy" (ffmpeg's cheapest form, so the ratio is the least flattering), flv
// with the form the recorder picks for the stream's codecs (H.264: copied into fragmented MP4).
// forms compares ffmpeg's own CPU time for the recorder's two FLV forms on one 720p30 stream, one
// recording after the other: copying the streams into fragmented MP4 against encoding them.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "download/childprocess.h"
#include "download/liveffmpeg.h"
#include "download/liverecorder.h"
#include "util/plainfrontend.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ffmpeg's CPU time for one recording of address in the given form, to the stream's end.
double formCpu(download::LiveForm form, const std::string& address) {
  const double before = cpuSeconds(RUSAGE_CHILDREN);
  download::ChildProcess ffmpeg;
  if (!ffmpeg.start(download::liveFfmpegArguments(form, address, "Download/form.mp4", 10))) return -1;
  std::string ignored;
  while (!ffmpeg.exited()) {
    ffmpeg.read(ignored, 200ms);
    ignored.clear();
  }
  return cpuSeconds(RUSAGE_CHILDREN) - before;
}

int compareForms(int length, const std::string& port) {
  const std::string base = "http://127.0.0.1:" + port + "/flv/";
  const double copy = formCpu(download::LiveForm::FragmentCopy, base + "copy-" + std::to_string(length) + ".flv");
  const double encode = formCpu(download::LiveForm::FragmentEncode, base + "encode-" + std::to_string(length) + ".flv");
  if (copy < 0 || encode <= 0) {
    std::fprintf(stderr, "ffmpeg did not run\n");
    return 1;
  }
  std::printf("live recording forms, 720p30 FLV stream of %d s\n", length);
  std::printf("ffmpeg copy   CPU %8.3f s\n", copy);
  std::printf("ffmpeg encode CPU %8.3f s\n", encode);
  std::printf("ratio copy / encode: %.4f\n", copy / encode);
  std::printf("target copy at most 0.05 of encode: %s\n", copy / encode <= 0.05 ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int length = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string kind = argc > 2 ? argv[2] : "hls";
  if (length < 1 || (kind != "hls" && kind != "flv" && kind != "forms")) {
    std::fprintf(stderr, "usage: bench_live_cpu [SECONDS=60] [hls|flv|forms]\n");
    return 2;
  }
  // The source path as the compiler saw it (relative to the build folder), taken before the
  // working directory changes.
  const fs::path server =
      fs::absolute(fs::path(__FILE__)).parent_path().parent_path() / "tests/download/fixtures/live_server.py";
  const fs::path root = fs::temp_directory_path() / ("fetchora-bench-live-" + std::to_string(::getpid()));
  const fs::path run = root / "run";
  fs::create_directories(run / "Bin");
  fs::create_directories(run / "Download");
  fs::create_directories(root / "streams");
  fs::create_symlink("/usr/bin/ffmpeg", run / "Bin" / "ffmpeg");
  fs::create_symlink("/usr/bin/ffprobe", run / "Bin" / "ffprobe");
  fs::current_path(run);

  download::ChildProcess streams;
  download::ChildProcess::Options group;
  group.ownProcessGroup = true;
  const bool forms = kind == "forms";
  if (!streams.start({"/usr/bin/python3", server.string(), "/usr/bin/ffmpeg", (root / "streams").string(),
                      std::to_string(forms ? 2 * length + 60 : length + 60), forms ? "1280x720" : "640x360",
                      forms ? "30" : "25"},
                     group)) {
    std::fprintf(stderr, "cannot start %s\n", server.c_str());
    return 1;
  }
  std::string out;
  while (out.find('\n') == std::string::npos)
    if (streams.read(out, 10s) != download::ChildProcess::Read::Output) break;
  const std::string port = out.substr(0, out.find('\n'));
  if (forms) {
    const int status = compareForms(length, port);
    ::kill(-streams.pid(), SIGTERM);
    streams.waitForExit(5s);
    fs::current_path(root.parent_path());
    fs::remove_all(root);
    return status;
  }
  const std::string address = kind == "hls" ? "http://127.0.0.1:" + port + "/hls/bench-" + std::to_string(length) + "/index.m3u8"
                                            : "http://127.0.0.1:" + port + "/flv/bench-" + std::to_string(length) + ".flv";

  int status = 0;
  {
    util::PlainFrontend frontend(run.string());
    download::LiveRecorder recorder(frontend);
    const std::string taskId = "1700000000000-000001";
    frontend.taskList(util::ListKind::Live).add(util::liveTask("", address, "bench", taskId));

    const double selfBefore = cpuSeconds(RUSAGE_SELF);
    const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
    const auto started = std::chrono::steady_clock::now();
    recorder.startRecording(taskId);
    const auto limit = started + std::chrono::seconds(length + 60);
    while (!recorder.finished(taskId) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100ms);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The recorder's ffmpeg is the only child reaped meanwhile; the stream server is still running.
    const double own = cpuSeconds(RUSAGE_SELF) - selfBefore;
    const double ffmpeg = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;

    const util::TaskRow task(frontend.taskList(util::ListKind::Live), taskId);
    const std::string state = util::stateText(task.state().value_or(util::TaskState::Failed));
    std::printf("live recording, %s stream of %d s: %s after %.1f s, recorded %s\n", kind.c_str(), length,
                state.c_str(), wall, task.progress().c_str());
    std::printf("fetchora  CPU %8.3f s  %6.3f %% of one core\n", own, 100 * own / wall);
    std::printf("ffmpeg    CPU %8.3f s  %6.3f %% of one core\n", ffmpeg, 100 * ffmpeg / wall);
    std::printf("ratio fetchora / ffmpeg: %.4f\n", ffmpeg > 0 ? own / ffmpeg : 0.0);
    std::printf("target fetchora under 1 %% of one core: %s\n", task.state() != util::TaskState::Done ? "not measured"
                                                                : 100 * own / wall < 1                ? "met"
                                                                                                      : "NOT met");
    if (task.state() != util::TaskState::Done) status = 1;
  }

  ::kill(-streams.pid(), SIGTERM);
  streams.waitForExit(5s);
  fs::current_path(root.parent_path());
  fs::remove_all(root);
  return status;
}
