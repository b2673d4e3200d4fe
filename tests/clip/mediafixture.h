#pragma once

// Media that ffmpeg makes once per build (an MP4 and its HLS form, video and audio) and a loopback
// HTTP server for them. Shared by the clip, command-line and window tests.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "download/childprocess.h"
#include "download/processrunner.h"
#include "tests/support/cachedmedia.h"
#include "tests/util/localserver.h"

namespace cliptest {

namespace fs = std::filesystem;

inline constexpr const char* ffmpegPath = "/usr/bin/ffmpeg";
inline constexpr const char* ffprobePath = "/usr/bin/ffprobe";
// Seconds of the sources.
inline constexpr int sourceSeconds = 20;

// The output of a tool, or nullopt when it failed.
inline std::optional<std::string> outputOf(const std::vector<std::string>& argv) {
  std::string out;
  const auto code = download::runCommand(argv, [&out](std::string_view piece) { out += piece; });
  if (code != 0) return std::nullopt;
  return out;
}

// dir/source.mp4 and dir/hls/index.m3u8 with its segments: sourceSeconds of test picture and tone,
// a key frame every 0.4 s so that a cut without re-encoding starts close to its start time. Made
// once per build (build/test-media) and linked into dir, which the test may add files to.
inline bool makeMedia(const fs::path& dir) {
  const std::string seconds = std::to_string(sourceSeconds);
  const std::vector<std::string> inputs = {
      "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=" + seconds,
      "-f", "lavfi", "-i", "sine=frequency=440:duration=" + seconds,
      "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "aac", "-shortest"};
  std::vector<std::string> mp4 = inputs;
  mp4.push_back("OUT/source.mp4");
  std::vector<std::string> hls = inputs;
  for (const char* piece : {"-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_playlist_type", "vod"})
    hls.push_back(piece);
  hls.push_back("OUT/index.m3u8");
  return testing_support::linkMedia(testing_support::cachedMedia(mp4), dir) &&
         testing_support::linkMedia(testing_support::cachedMedia(hls), dir / "hls");
}

// The container's duration in seconds; negative when ffprobe cannot read the file.
inline double durationOf(const fs::path& file) {
  const auto out = outputOf({ffprobePath, "-v", "error", "-show_entries", "format=duration", "-of",
                             "default=noprint_wrappers=1:nokey=1", file.string()});
  return out ? std::atof(out->c_str()) : -1.0;
}

// The kinds of the file's streams in order ("video", "audio"), as ffprobe reads them.
inline std::vector<std::string> streamKinds(const fs::path& file) {
  const auto out = outputOf({ffprobePath, "-v", "error", "-show_entries", "stream=codec_type", "-of",
                             "default=noprint_wrappers=1:nokey=1", file.string()});
  std::vector<std::string> kinds;
  if (!out) return kinds;
  std::size_t start = 0;
  for (std::size_t end; (end = out->find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) kinds.push_back(out->substr(start, end - start));
  return kinds;
}

// Serves root on 127.0.0.1 at a free port (tests/clip/fixtures/gated_files.py). Requests below
// /gated/ are answered only once openGate() has been called (or after 20 s), so that a test decides
// when a cut that reads them can go on.
class MediaServer {
public:
  explicit MediaServer(const fs::path& root)
      : gate_(root / ".gate"),
        server_({::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3",
                 FETCHORA_SOURCE_DIR "/tests/clip/fixtures/gated_files.py", root.string(), gate_.string()}) {}

  int port() const { return server_.port(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/" + path;
  }
  void openGate() const { fs::create_directories(gate_); }

private:
  fs::path gate_;
  testing_support::LocalServer server_;
};

// The media of a test suite: linked into a folder of its own, served while the suite runs; the
// folder is removed after it.
class SuiteMedia {
public:
  explicit SuiteMedia(const std::string& name)
      : dir(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))),
        made(makeMedia(dir)),
        server(std::make_unique<MediaServer>(dir)) {}
  ~SuiteMedia() {
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  const fs::path dir;
  const bool made;
  std::unique_ptr<MediaServer> server;
};

}  // namespace cliptest
