#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "download/processrunner.h"
#include "tests/util/localserver.h"

namespace testing_support {

// Media that ffmpeg makes for the replay tests, made once for the whole test run: each test case is
// a process of its own, so the files are kept under the build folder, in a folder named after the
// arguments that made them. ffmpeg writes into OUT (a fresh folder); the result is moved into
// place at once, so cases running side by side never see half a folder. Empty when ffmpeg failed.
inline std::filesystem::path cachedMedia(const std::vector<std::string>& arguments) {
  std::string key;
  for (const std::string& argument : arguments) key += argument + '\n';
  char name[32];
  std::snprintf(name, sizeof name, "%016zx", std::hash<std::string>{}(key));
  const std::filesystem::path cache = std::filesystem::path(FETCHORA_BINARY_DIR) / "test-media";
  const std::filesystem::path ready = cache / name;
  if (std::filesystem::exists(ready)) return ready;
  const std::filesystem::path work = cache / (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y"};
  for (const std::string& argument : arguments) {
    std::string a = argument;
    for (std::size_t at = a.find("OUT"); at != std::string::npos; at = a.find("OUT", at + 1))
      a.replace(at, 3, work.string());
    argv.push_back(a);
  }
  if (download::runCommand(argv) != 0) {
    std::filesystem::remove_all(work);
    return {};
  }
  std::error_code ec;
  std::filesystem::rename(work, ready, ec);
  if (ec) std::filesystem::remove_all(work);  // another case made it first
  return ready;
}

// The x264 settings of every fixture: B-frames (medium preset), a key frame each second.
inline std::vector<std::string> testPicture(double seconds, const std::string& size = "160x120") {
  const std::string duration = std::to_string(seconds);
  return {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25:duration=" + duration, "-c:v", "libx264",
          "-preset", "medium", "-g", "25", "-pix_fmt", "yuv420p"};
}
inline std::vector<std::string> testTone(double seconds, int rate = 44100) {
  return {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" +
                                   std::to_string(seconds),
          "-c:a", "aac"};
}

// A short VOD HLS made by ffmpeg (test picture and tone, one-second segments) in ROOT/hls/, with
// the playlist variants the replay tests read, served on 127.0.0.1 by tests/download/fixtures/
// hls_server.py: it answers ranges, redirects /redirect/PATH to /PATH and answers 404 for the
// file names a test denies.
class HlsFixture {
public:
  static constexpr double sourceSeconds = 5.0;

  explicit HlsFixture(const std::filesystem::path& root) : root_(root) {
    std::filesystem::create_directories(root);
    std::vector<std::string> make = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=5", "-f", "lavfi",
                                     "-i", "sine=frequency=440:duration=5"};
    for (const std::string& a : std::vector<std::string>{"-c:v", "libx264", "-preset", "medium", "-g", "25",
                                                         "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "hls",
                                                         "-hls_time", "1", "-hls_playlist_type", "vod",
                                                         "-hls_segment_filename", "OUT/seg%d.ts", "OUT/index.m3u8"})
      make.push_back(a);
    made_ = link(cachedMedia(make), "hls");
    server_ = std::make_unique<LocalServer>(std::vector<std::string>{
        "/usr/bin/python3", "-u", FETCHORA_SOURCE_DIR "/tests/download/fixtures/hls_server.py", root.string()});
    if (!made_) return;
    const std::string plain = read("index.m3u8");
    // Two discontinuities: right after the header (an empty first part) and before the third segment.
    std::string disc = plain;
    disc.insert(disc.find("#EXTINF"), "#EXT-X-DISCONTINUITY\n");
    disc.insert(nth(disc, "#EXTINF", 3), "#EXT-X-DISCONTINUITY\n");
    write("disc.m3u8", disc);
    std::string crlf;
    for (const char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write("crlf.m3u8", crlf);
    write("master.m3u8",
          "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nlow/index.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=900000,"
          "RESOLUTION=160x120\nindex.m3u8\n");
    std::string absolute;
    int line = 0;
    for (std::size_t at = 0; at < plain.size();) {
      std::size_t end = plain.find('\n', at);
      std::string text = plain.substr(at, end - at);
      at = end + 1;
      if (text.rfind("seg", 0) == 0) text = (line++ % 2 ? origin() : std::string()) + "/hls/" + text;
      absolute += text + "\n";
    }
    write("absolute.m3u8", absolute);
    std::string missing = plain;
    for (std::size_t at = missing.find("seg"); at != std::string::npos; at = missing.find("seg", at + 4))
      missing.replace(at, 3, "gone");
    write("missing.m3u8", missing);
    write("bad.m3u8", "<html>no playlist</html>\n");
    write("open.m3u8", plain.substr(0, plain.find("#EXT-X-ENDLIST")));
    std::string key = plain;
    key.insert(key.find("#EXTINF"), "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"key.bin\"\n");
    write("key.m3u8", key);
  }

  bool ready() const { return made_ && server_->port() > 0; }
  std::string origin() const { return server_->origin(); }
  std::string url(const std::string& name) const { return origin() + "/hls/" + name; }
  // The address that redirects to url(name).
  std::string redirected(const std::string& name) const { return origin() + "/redirect/hls/" + name; }
  std::string read(const std::string& name) const {
    std::ifstream in(root_ / "hls" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A playlist of the test's own (never through a link into the made media).
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::remove(root_ / "hls" / name);
    std::ofstream(root_ / "hls" / name, std::ios::binary) << text;
  }
  // The server answers 404 for these file names from now on (none: every file is served again).
  void deny(const std::vector<std::string>& names) const {
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    std::ofstream(root_ / "deny", std::ios::binary) << text;
  }
  int segmentCount() const {
    const std::string plain = read("index.m3u8");
    int n = 0;
    for (std::size_t at = plain.find("#EXTINF"); at != std::string::npos; at = plain.find("#EXTINF", at + 1)) ++n;
    return n;
  }
  // Serves the files of a made folder under /FOLDER/ (links, so the cache is never written).
  bool link(const std::filesystem::path& made, const std::string& folder) const {
    if (made.empty()) return false;
    std::filesystem::create_directories(root_ / folder);
    for (const auto& entry : std::filesystem::directory_iterator(made)) {
      std::error_code ec;
      std::filesystem::create_symlink(entry.path(), root_ / folder / entry.path().filename(), ec);
    }
    return true;
  }

private:
  static std::size_t nth(const std::string& text, const std::string& what, int n) {
    std::size_t at = text.find(what);
    while (--n > 0 && at != std::string::npos) at = text.find(what, at + 1);
    return at;
  }

  std::filesystem::path root_;
  bool made_ = false;
  std::unique_ptr<LocalServer> server_;
};

// The duration ffprobe reads from a media file; negative when it reads none.
inline double mediaSeconds(const std::string& path) {
  std::string out;
  const auto code = download::runCommand({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration",
                                          "-of", "csv=p=0", path},
                                         [&out](std::string_view piece) { out += piece; });
  if (!code || *code != 0 || out.empty()) return -1;
  return std::atof(out.c_str());
}

// The codec names of a media file's streams in order, joined by ",": "h264,aac" for the fixture.
inline std::string mediaStreams(const std::string& path) {
  std::string out;
  download::runCommand({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                        path},
                       [&out](std::string_view piece) { out += piece; });
  std::string joined;
  for (char c : out)
    if (c == '\n')
      joined += ',';
    else if (c != '\r')
      joined += c;
  if (!joined.empty() && joined.back() == ',') joined.pop_back();
  return joined;
}

}  // namespace testing_support
