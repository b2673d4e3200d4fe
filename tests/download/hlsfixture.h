#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "download/processrunner.h"
#include "tests/util/localserver.h"

namespace testing_support {

// A short VOD HLS made by ffmpeg (test picture and tone, one-second segments) in ROOT/hls/, with
// the playlist variants the replay tests read, served by Python's http.server on 127.0.0.1.
class HlsFixture {
public:
  static constexpr double sourceSeconds = 5.0;

  explicit HlsFixture(const std::filesystem::path& root) : root_(root) {
    const std::filesystem::path hls = root / "hls";
    std::filesystem::create_directories(hls);
    const std::string duration = std::to_string(static_cast<int>(sourceSeconds));
    made_ = download::runCommand({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                  "testsrc=size=160x120:rate=25:duration=" + duration, "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=" + duration, "-c:v", "libx264", "-preset",
                                  "ultrafast", "-g", "25", "-c:a", "aac", "-f", "hls", "-hls_time", "1",
                                  "-hls_playlist_type", "vod", "-hls_segment_filename", (hls / "seg%d.ts").string(),
                                  (hls / "index.m3u8").string()}) == 0;
    server_ = std::make_unique<LocalServer>(std::vector<std::string>{
        "/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root.string(), "0"});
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
    key.insert(key.find("#EXTINF"), "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n");
    write("key.m3u8", key);
  }

  bool ready() const { return made_ && server_->port() > 0; }
  std::string origin() const { return server_->origin(); }
  std::string url(const std::string& name) const { return origin() + "/hls/" + name; }
  std::string read(const std::string& name) const {
    std::ifstream in(root_ / "hls" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(root_ / "hls" / name, std::ios::binary) << text;
  }
  int segmentCount() const {
    const std::string plain = read("index.m3u8");
    int n = 0;
    for (std::size_t at = plain.find("#EXTINF"); at != std::string::npos; at = plain.find("#EXTINF", at + 1)) ++n;
    return n;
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
