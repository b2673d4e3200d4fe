// The cost of the media verdict on a long recording: judgeMedia, which lists every packet's time
// stamp to find holes, on two hours of 1080p (H.264 and AAC), as an MP4 with its index at the end
// and as the fragmented MP4 a live recording writes. The reference is the plain probe a player
// makes first, `ffprobe -show_format`, run side by side; the target for the verdict is under 10 s.
//
// usage: bench_verdict BUILD_DIR [ROUNDS]   (BUILD_DIR holds dist/Bin/ffmpeg; the two files are
// made once into BUILD_DIR/bench-media/, about 1 GB each: one minute encoded, then copied 120 times)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "download/processrunner.h"
#include "download/verdict.h"

namespace fs = std::filesystem;

namespace {

bool run(const std::vector<std::string>& argv) {
  std::string out;
  const auto status = download::runCommand(argv, [&out](std::string_view piece) { out.append(piece); });
  if (status != 0) std::fprintf(stderr, "failed: %s\n%s\n", argv.front().c_str(), out.c_str());
  return status == 0;
}

// Two hours of 1080p at 25 frames a second and 48 kHz sound, in both forms, made once.
bool makeMedia(const fs::path& folder, const std::string& ffmpeg) {
  fs::create_directories(folder);
  const fs::path minute = folder / "minute.mp4";
  const fs::path plain = folder / "two-hours.mp4";
  const fs::path fragmented = folder / "two-hours-fragmented.mp4";
  if (fs::exists(plain) && fs::exists(fragmented)) return true;
  std::fprintf(stderr, "making two hours of 1080p in %s ...\n", folder.c_str());
  return run({ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25:duration=60", "-f",
              "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=60", "-c:v", "libx264", "-preset",
              "ultrafast", "-b:v", "1M", "-g", "50", "-c:a", "aac", "-b:a", "64k", minute.string()}) &&
         run({ffmpeg, "-v", "error", "-y", "-stream_loop", "119", "-i", minute.string(), "-c", "copy",
              (folder / "part.mp4").string()}) &&
         run({ffmpeg, "-v", "error", "-y", "-i", (folder / "part.mp4").string(), "-c", "copy", "-movflags",
              "+frag_keyframe+empty_moov+default_base_moof", fragmented.string()}) &&
         (fs::rename(folder / "part.mp4", plain), true);
}

template <typename F>
double medianSeconds(int rounds, F&& work) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path build = fs::weakly_canonical(fs::absolute(argc > 1 ? argv[1] : "build"));
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string runDir = (build / "dist").string();
  const std::string ffmpeg = runDir + "/Bin/ffmpeg";
  const fs::path media = build / "bench-media" / "verdict";
  if (!makeMedia(media, ffmpeg)) return 1;
  const std::string ffprobe = download::ffprobePath(runDir);

  std::printf("%-28s %10s %10s %8s  %s\n", "file", "verdict s", "format s", "ratio", "verdict");
  for (const char* name : {"two-hours.mp4", "two-hours-fragmented.mp4"}) {
    const std::string file = (media / name).string();
    // Both read the file once before timing, so that each round finds it in the page cache.
    run({ffprobe, "-v", "error", "-show_format", file});
    download::ToolEnd tool("ffmpeg");
    tool.setExit(0);
    download::Verdict verdict;
    download::judgeMedia(runDir, file, {}, tool);
    const double judged = medianSeconds(rounds, [&] { verdict = download::judgeMedia(runDir, file, {}, tool); });
    const double format = medianSeconds(rounds, [&] { run({ffprobe, "-v", "error", "-show_format", file}); });
    std::printf("%-28s %10.2f %10.3f %8.1f  %s (%.0f s)\n", name, judged, format, judged / format,
                verdict.saved() ? "saved" : verdict.reason().c_str(), verdict.seconds);
  }
  return 0;
}
