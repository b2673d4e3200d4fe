#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "download/processrunner.h"
#include "tests/support/cachedmedia.h"
#include "tests/util/localserver.h"

namespace testing_support {

// A short VOD HLS made by ffmpeg (test picture and tone, one-second segments) in ROOT/hls/, with
// the playlist variants the replay tests read, served on 127.0.0.1 by tests/download/fixtures/
// hls_server.py: it answers ranges, redirects /redirect/PATH to /PATH and answers 404 for the
// file names a test denies.
class HlsFixture {
public:
  static constexpr double sourceSeconds = 5.0;
  static constexpr const char* key = "0123456789abcdef";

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
    std::string sampleAes = plain;
    sampleAes.insert(sampleAes.find("#EXTINF"), "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"key.bin\"\n");
    write("key.m3u8", sampleAes);
  }

  // The other forms of HLS that sites serve, each a playlist beside index.m3u8 lasting
  // sourceSeconds: fmp4.m3u8 (fragmented MP4 with an init section), audio.m3u8 (AAC in ADTS, no
  // video), noext.m3u8 (segment addresses without an extension), single.m3u8 (byte ranges of one
  // file), aes.m3u8 (AES-128 with an IV), aesseq.m3u8 (AES-128, the IV from the sequence number),
  // nokey.m3u8 (its key answers 404), rates.m3u8 (a discontinuity where the audio changes from
  // 44.1 to 48 kHz), and the masters variants.m3u8 and grouped.m3u8 (below). False when one could
  // not be made.
  bool makeForms() {
    const auto hls = [](const std::string& playlist, const std::vector<std::string>& extra) {
      std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=5", "-f", "lavfi",
                                    "-i", "sine=frequency=440:duration=5", "-c:v", "libx264", "-preset", "medium",
                                    "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "hls", "-hls_time", "1",
                                    "-hls_playlist_type", "vod"};
      a.insert(a.end(), extra.begin(), extra.end());
      a.push_back("OUT/" + playlist);
      return a;
    };
    bool ok = link(cachedMedia(hls("fmp4.m3u8", {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                                                 "-hls_segment_filename", "OUT/f%d.m4s"})),
                   "hls");
    ok = ok && link(cachedMedia(hls("single.m3u8", {"-hls_flags", "single_file", "-hls_segment_filename",
                                                    "OUT/single.ts"})),
                    "hls");
    ok = ok && link(cachedMedia({"-f", "lavfi", "-i", "sine=frequency=440:duration=5", "-c:a", "aac", "-f",
                                 "segment", "-segment_time", "1", "-segment_format", "adts", "-segment_list",
                                 "OUT/audio.m3u8", "-segment_list_type", "m3u8", "OUT/au%d.aac"}),
                    "hls");
    ok = ok && link(cachedMedia(hls("aes.m3u8", {"-hls_key_info_file", "OUT/keyinfo", "-hls_segment_filename",
                                                 "OUT/e%d.ts"}),
                                [](const std::filesystem::path& out) {
                                  std::ofstream(out / "key.bin", std::ios::binary) << key;
                                  std::ofstream(out / "keyinfo") << "key.bin\n" << (out / "key.bin").string()
                                                                 << "\n00112233445566778899aabbccddeeff\n";
                                }),
                    "hls");
    for (const auto& [folder, rate, seconds] :
         {std::tuple<const char*, const char*, const char*>{"rate44", "44100", "2"}, {"rate48", "48000", "3"}})
      ok = ok && link(cachedMedia({"-f", "lavfi", "-i", std::string("testsrc=size=160x120:rate=25:duration=") + seconds,
                                   "-f", "lavfi", "-i", std::string("sine=frequency=440:sample_rate=") + rate +
                                                            ":duration=" + seconds,
                                   "-c:v", "libx264", "-preset", "medium", "-g", "25", "-pix_fmt", "yuv420p", "-c:a",
                                   "aac", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
                                   "-hls_segment_filename", "OUT/seg%d.ts", "OUT/index.m3u8"}),
                      folder);
    // Two variants of one master: the higher one 320x240 with mono sound all along, the lower one
    // 160x120 with richer sound (stereo, 48 kHz) that stops halfway; and a video-only variant whose
    // sound is its audio group's playlist.
    const auto variant = [](const char* size, const char* seconds, const std::vector<std::string>& audio) {
      std::vector<std::string> a = {"-f", "lavfi", "-i", std::string("testsrc=size=") + size + ":rate=25:duration=" + seconds,
                                    "-f", "lavfi", "-i", std::string("sine=frequency=440:duration=") + seconds,
                                    "-c:v", "libx264", "-preset", "medium", "-g", "25", "-pix_fmt", "yuv420p"};
      a.insert(a.end(), audio.begin(), audio.end());
      a.insert(a.end(), {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename",
                         "OUT/seg%d.ts", "OUT/index.m3u8"});
      return a;
    };
    ok = ok && link(cachedMedia(variant("320x240", "5", {"-c:a", "aac", "-ac", "1", "-ar", "22050", "-b:a", "32k"})), "vhigh");
    ok = ok && link(cachedMedia(variant("160x120", "2.5", {"-c:a", "aac", "-ac", "2", "-ar", "48000", "-b:a", "192k"})), "vlow");
    ok = ok && link(cachedMedia(variant("320x240", "5", {"-an"})), "vonly");
    if (!ok) return false;
    write("variants.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x120\n/vlow/index.m3u8\n"
                           "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=320x240\n/vhigh/index.m3u8\n");
    write("grouped.m3u8", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"main\",DEFAULT=YES,URI=\"audio.m3u8\"\n"
                          "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x120\n/vlow/index.m3u8\n"
                          "#EXT-X-STREAM-INF:BANDWIDTH=900000,AUDIO=\"aud\"\n/vonly/index.m3u8\n");
    std::string rates = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (const char* folder : {"rate44", "rate48"}) {
      if (rates.size() > 30) rates += "#EXT-X-DISCONTINUITY\n";
      std::ifstream in(root_ / folder / "index.m3u8");
      for (std::string line; std::getline(in, line);)
        if (line.rfind("#EXTINF", 0) == 0) rates += line + "\n";
        else if (line.rfind("seg", 0) == 0) rates += "/" + std::string(folder) + "/" + line + "\n";
    }
    write("rates.m3u8", rates + "#EXT-X-ENDLIST\n");

    // No extension, a query after it.
    const std::string plain = read("index.m3u8");
    std::string noext = plain;
    std::filesystem::create_directories(root_ / "hls" / "noext");
    for (int i = 0; i < segmentCount(); ++i) {
      const std::string name = "seg" + std::to_string(i) + ".ts";
      std::error_code ec;
      std::filesystem::create_symlink(std::filesystem::read_symlink(root_ / "hls" / name), root_ / "hls" / "noext" / std::to_string(i), ec);
      noext.replace(noext.find(name), name.size(), "noext/" + std::to_string(i) + "?sig=a%2Fb");
    }
    write("noext.m3u8", noext);

    // The key of aes.m3u8 that answers 404.
    std::string nokey = read("aes.m3u8");
    nokey.replace(nokey.find("key.bin"), 7, "gone.bin");
    write("nokey.m3u8", nokey);

    // Each segment encrypted with its sequence number as IV (by the openssl tool), the tag naming no IV.
    std::string sequenced = plain;
    sequenced.insert(sequenced.find("#EXTINF"), "#EXT-X-KEY:METHOD=AES-128,URI=\"aes-key\"\n");
    write("aes-key", key);
    std::string hexKey;
    for (const unsigned char c : std::string(key)) hexKey += "0123456789abcdef"[c >> 4], hexKey += "0123456789abcdef"[c & 15];
    for (int i = 0; i < segmentCount(); ++i) {
      const std::string name = "seg" + std::to_string(i) + ".ts";
      char iv[33];
      std::snprintf(iv, sizeof iv, "%032x", i);
      if (download::runCommand({"/usr/bin/openssl", "aes-128-cbc", "-K", hexKey, "-iv", iv, "-in",
                                (root_ / "hls" / name).string(), "-out",
                                (root_ / "hls" / ("seq" + std::to_string(i) + ".bin")).string()}) != 0)
        return false;
      sequenced.replace(sequenced.find(name), name.size(), "seq" + std::to_string(i) + ".bin");
    }
    write("aesseq.m3u8", sequenced);
    return true;
  }

  // long.m3u8: longSeconds of half-second segments long0.ts, long1.ts, ... beside index.m3u8.
  static constexpr double longSeconds = 20.0;
  bool makeLong() {
    return link(cachedMedia({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=20", "-f", "lavfi", "-i",
                             "sine=frequency=440:duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-g", "12",
                             "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "hls", "-hls_time", "0.5",
                             "-hls_playlist_type", "vod", "-hls_segment_filename", "OUT/long%d.ts",
                             "OUT/long.m3u8"}),
                "hls");
  }
  // The paths the server was asked for (GET), in order, since the last call.
  std::vector<std::string> takeRequests() const {
    std::vector<std::string> paths;
    std::ifstream in(root_ / "requests");
    for (std::string line; std::getline(in, line);) paths.push_back(line);
    std::filesystem::remove(root_ / "requests");
    return paths;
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
    std::filesystem::create_directories((root_ / "hls" / name).parent_path());
    std::filesystem::remove(root_ / "hls" / name);
    std::ofstream(root_ / "hls" / name, std::ios::binary) << text;
  }
  // The server answers 404 for these file names from now on (none: every file is served again).
  void deny(const std::vector<std::string>& names) const { writeList("deny", names); }
  void writeList(const std::string& list, const std::vector<std::string>& names) const {
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    std::ofstream(root_ / list, std::ios::binary) << text;
  }
  // The server sends half of these files and closes the connection (cut), or holds it open
  // (stall); none: every file is whole again.
  void cut(const std::vector<std::string>& names) const { writeList("cut", names); }
  void stall(const std::vector<std::string>& names) const { writeList("stall", names); }
  int segmentCount() const {
    const std::string plain = read("index.m3u8");
    int n = 0;
    for (std::size_t at = plain.find("#EXTINF"); at != std::string::npos; at = plain.find("#EXTINF", at + 1)) ++n;
    return n;
  }
  // Serves the files of a made folder under /FOLDER/ (links, so the cache is never written).
  bool link(const std::filesystem::path& made, const std::string& folder) const {
    return linkMedia(made, root_ / folder);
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

// What ffmpeg says when it decodes every packet of a media file: empty for a clean file.
inline std::string decodeErrors(const std::string& path) {
  std::string out;
  const auto code = download::runCommand({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "null", "-"},
                                         [&out](std::string_view piece) { out += piece; });
  return code == 0 ? out : "exit " + std::to_string(code.value_or(-1)) + ": " + out;
}

// The steps between the presentation times of one stream's packets ("v" or "a"), in time order:
// the largest and the usual (median) one. A gap where segments meet shows as a largest step well
// above the usual one.
struct PacketSteps {
  double largest = 0;
  double usual = 0;
};
inline PacketSteps packetSteps(const std::string& path, const std::string& stream) {
  std::string out;
  download::runCommand({"/usr/bin/ffprobe", "-v", "error", "-select_streams", stream + ":0", "-show_entries",
                        "packet=pts_time", "-of", "csv=p=0", path},
                       [&out](std::string_view piece) { out += piece; });
  std::vector<double> times;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    if (!line.empty() && line != "N/A") times.push_back(std::atof(line.c_str()));
    at = end + 1;
  }
  std::sort(times.begin(), times.end());
  std::vector<double> steps;
  for (std::size_t i = 1; i < times.size(); ++i) steps.push_back(times[i] - times[i - 1]);
  PacketSteps result;
  if (steps.empty()) return result;
  result.largest = *std::max_element(steps.begin(), steps.end());
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  result.usual = steps[steps.size() / 2];
  return result;
}

// The duration of one stream ("v" or "a") as ffprobe reads it; negative when it reads none.
inline double streamSeconds(const std::string& path, const std::string& stream) {
  std::string out;
  download::runCommand({"/usr/bin/ffprobe", "-v", "error", "-select_streams", stream + ":0", "-show_entries",
                        "stream=duration", "-of", "csv=p=0", path},
                       [&out](std::string_view piece) { out += piece; });
  return out.empty() || out.rfind("N/A", 0) == 0 ? -1 : std::atof(out.c_str());
}

}  // namespace testing_support
