#include "download/verdict.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <signal.h>
#include <sys/statvfs.h>

#include "download/processrunner.h"
#include "util/text.h"

namespace download {

namespace {

namespace fs = std::filesystem;

// What ffmpeg and aria2c print when a write fails for want of room (strerror(ENOSPC)).
constexpr std::string_view diskFullMessage = "No space left on device";
// What ffmpeg prints where part of its input did not come, and it goes on (and may end with 0)
// all the same: an HTTP body shorter than its Content-Length, an HLS segment that could not be
// fetched, a read that got nothing for the read timeout, an MP4 whose data stops short.
constexpr std::string_view inputLostMessages[] = {"Stream ends prematurely", "Failed to open segment",
                                                  "Connection timed out", "partial file"};
// What ffmpeg and aria2c print when a signal (Ctrl+C, SIGTERM) ends them before their work is done.
constexpr std::string_view signalMessages[] = {"Exiting normally, received signal", "Shutdown sequence commencing"};
// Less room than this left on the disk, beside a broken file, reads as a full disk.
constexpr unsigned long long nearlyFullBytes = 1024 * 1024;

std::string absolute(const std::string& runDir, const std::string& path) {
  return !path.empty() && path.front() == '/' ? path : runDir + "/" + path;
}

// A time or duration as ffprobe prints it; nullopt for "N/A" and anything else that is no number.
std::optional<double> seconds(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The packets' decode times of one video or audio stream, in the order ffprobe lists them.
struct StreamTimes {
  std::optional<double> first;
  double last = 0;
  std::vector<float> steps;                     // from each packet to the next
  std::vector<std::pair<double, double>> longSteps;  // (time, step) of the steps above the hole limit
};

// What one ffprobe run lists of a file: its streams' kinds and durations, its duration, and every
// packet's stream, kind, decode time and flags, read line by line as the output arrives.
class ProbeLines {
public:
  void feed(std::string_view piece) {
    carry_.append(piece);
    std::size_t start = 0;
    for (std::size_t end = carry_.find('\n'); end != std::string::npos; end = carry_.find('\n', start)) {
      line(std::string_view(carry_).substr(start, end - start));
      start = end + 1;
    }
    carry_.erase(0, start);
  }
  // The probe of the whole output.
  MediaProbe finish();

private:
  void line(std::string_view text);

  std::string carry_;
  bool video_ = false;
  bool audio_ = false;
  std::optional<double> formatSeconds_;
  double streamSeconds_ = 0;
  std::map<int, StreamTimes> streams_;  // by stream index
};

void ProbeLines::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::string_view fields[5];
  std::size_t count = 0;
  for (std::size_t at = 0; count < std::size(fields);) {
    const std::size_t comma = text.find(',', at);
    fields[count++] = text.substr(at, comma - at);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (fields[0] == "packet" && count >= 5) {
    // A packet flagged D lies before the start of an edit list: it does not play.
    if (fields[1] != "video" && fields[1] != "audio") return;
    if (fields[4].find('D') != std::string_view::npos) return;
    int index = 0;
    const auto time = seconds(fields[3]);
    if (!time || std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), index).ec != std::errc()) return;
    StreamTimes& stream = streams_[index];
    if (stream.first) {
      const double step = *time - stream.last;
      if (step < 0) return;  // a time stamp out of order says nothing of a hole
      stream.steps.push_back(static_cast<float>(step));
      if (step > holeLimitSeconds) stream.longSteps.emplace_back(stream.last, step);
    } else {
      stream.first = *time;
    }
    stream.last = *time;
  } else if (fields[0] == "stream" && count >= 3) {
    if (fields[2] == "video") video_ = true;
    if (fields[2] == "audio") audio_ = true;
    if (count >= 4) streamSeconds_ = std::max(streamSeconds_, seconds(fields[3]).value_or(0));
  } else if (fields[0] == "format" && count >= 2) {
    formatSeconds_ = seconds(fields[1]);
    if (formatSeconds_ && *formatSeconds_ < 0) formatSeconds_.reset();
  }
}

MediaProbe ProbeLines::finish() {
  if (!carry_.empty()) line(carry_);
  carry_.clear();
  MediaProbe probe;
  probe.readable = true;
  probe.video = video_;
  probe.audio = audio_;
  // Each stream's usual step is the length of one of its packets; a step longer by more than the
  // limit is a hole. A stream ends one usual step after its last packet.
  std::optional<double> start;
  double end = 0;
  std::vector<std::pair<double, double>> extents;  // of the streams with more than one packet
  for (auto& [index, stream] : streams_) {
    if (!stream.first) continue;
    float usual = 0;
    if (!stream.steps.empty()) {
      const auto middle = stream.steps.begin() + static_cast<std::ptrdiff_t>(stream.steps.size() / 2);
      std::nth_element(stream.steps.begin(), middle, stream.steps.end());
      usual = *middle;
    }
    start = start ? std::min(*start, *stream.first) : *stream.first;
    end = std::max(end, stream.last + usual);
    if (!stream.steps.empty()) extents.emplace_back(*stream.first, stream.last + usual);
    for (const auto& [time, step] : stream.longSteps)
      if (step - usual > holeLimitSeconds) probe.gaps.push_back({time + usual, step - usual, true});
  }
  if (start) {
    for (MediaGap& gap : probe.gaps) gap.at -= *start;
    // A stream that begins later or ends sooner than the others misses that stretch of the file.
    for (const auto& [first, last] : extents) {
      if (first - *start > lengthLimitSeconds) probe.gaps.push_back({0, first - *start, false});
      if (end - last > lengthLimitSeconds) probe.gaps.push_back({last - *start, end - last, false});
    }
    std::sort(probe.gaps.begin(), probe.gaps.end(),
              [](const MediaGap& a, const MediaGap& b) { return a.at < b.at; });
  }
  // A duration the container states is what plays, 0 included: an MP4 whose edit list shows none of
  // its packets (a cut that started past the end of its source) states 0 while its streams state
  // the seconds they hold. The streams and packets count only where the container states nothing.
  if (formatSeconds_)
    probe.seconds = *formatSeconds_;
  else if (streamSeconds_ > 0)
    probe.seconds = streamSeconds_;
  else if (start && (video_ || audio_))
    probe.seconds = std::max(0.0, end - *start);
  return probe;
}

}  // namespace

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.13g", std::round(seconds * 10) / 10);
  return text;
}

std::string Verdict::reason() const {
  switch (failure) {
    case Failure::None: return {};
    case Failure::NoData: return "没有收到数据";
    case Failure::CutShort: return "文件不完整";
    case Failure::Hole:
      return "文件不完整：第 " + secondsText(holeAt) + " 秒处缺少 " + secondsText(holeSeconds) + " 秒";
    case Failure::Unreadable: return "文件无法读取";
    case Failure::MissingStream: return "缺少视频或音频";
    case Failure::DiskFull: return "磁盘空间不足";
    case Failure::ToolExit: return tool + " 退出码 " + std::to_string(exitStatus);
    case Failure::NotMedia: return "不是图片或视频";
    case Failure::WebPage: return "不是图片或视频（服务器返回了网页）";
    case Failure::NothingListed: return "没有分段";
    case Failure::PiecesMissing:
      return "分段未能下载（" + std::to_string(missing) + " / " + std::to_string(total) + "）：" + address;
    case Failure::Undecryptable: return "分段无法解密：" + address;
  }
  return {};
}

Verdict Verdict::toolFailed(const ToolEnd& tool, bool diskFull) {
  Verdict verdict;
  if (diskFull || tool.reportedDiskFull()) {
    verdict.failure = Failure::DiskFull;
  } else {
    verdict.failure = Failure::ToolExit;
    verdict.tool = tool.name();
    verdict.exitStatus = tool.exitStatus().value_or(-1);
  }
  return verdict;
}

Verdict Verdict::piecesMissing(int missing, int total, std::string address) {
  Verdict verdict{Failure::PiecesMissing};
  verdict.missing = missing;
  verdict.total = total;
  verdict.address = std::move(address);
  return verdict;
}

Verdict Verdict::undecryptable(std::string address) {
  Verdict verdict{Failure::Undecryptable};
  verdict.address = std::move(address);
  return verdict;
}

void ToolEnd::feed(std::string_view piece) {
  if (diskFull_ && inputLost_ && signalled_) return;
  std::string seen = carry_;
  seen.append(piece);
  std::size_t longest = diskFullMessage.size();
  if (seen.find(diskFullMessage) != std::string::npos) diskFull_ = true;
  for (const std::string_view message : inputLostMessages) {
    longest = std::max(longest, message.size());
    if (seen.find(message) != std::string::npos) inputLost_ = true;
  }
  for (const std::string_view message : signalMessages) {
    longest = std::max(longest, message.size());
    if (seen.find(message) != std::string::npos) signalled_ = true;
  }
  const std::size_t keep = std::min(seen.size(), longest - 1);
  carry_ = seen.substr(seen.size() - keep);
}

bool ToolEnd::signalled() const {
  return signalled_ || (exit_ && (*exit_ == 128 + SIGINT || *exit_ == 128 + SIGTERM || *exit_ == 128 + SIGHUP));
}

bool ToolEnd::endedAsItShould() const {
  if (!exit_) return false;
  if (*exit_ == 0) return true;
  return interrupted_ && (*exit_ == 255 || *exit_ == 128 + SIGINT);
}

std::string ffprobePath(const std::string& runDir) {
  const std::string own = runDir + "/Bin/ffprobe";
  std::error_code ec;
  if (fs::exists(own, ec)) return own;
  const fs::path ffmpeg = fs::canonical(runDir + "/Bin/ffmpeg", ec);
  if (!ec) {
    const fs::path beside = ffmpeg.parent_path() / "ffprobe";
    if (fs::exists(beside, ec)) return beside.string();
  }
  return own;
}

std::optional<int> runProbe(const std::string& runDir, const std::vector<std::string>& options, const std::string& input,
                            const OutputHandler& handler, util::Frontend* frontend, OnStop onStop) {
  std::vector<std::string> argv{ffprobePath(runDir), "-v", "error"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(input);
  return runCommand(argv, handler, frontend, onStop);
}

MediaProbe probeMedia(const std::string& runDir, const std::string& path, util::Frontend* frontend) {
  // One run lists the streams, the duration and every packet's decode time; packets are read, not
  // decoded, which costs about as much as reading the file.
  ProbeLines lines;
  const auto status = runProbe(runDir,
                               {"-show_entries",
                                "format=duration:stream=index,codec_type,duration:packet=codec_type,stream_index,"
                                "dts_time,flags",
                                "-of", "csv"},
                               absolute(runDir, path), [&lines](std::string_view piece) { lines.feed(piece); },
                               frontend, OnStop::RunToEnd);
  if (!status || *status != 0) return {};
  return lines.finish();
}

bool diskNearlyFull(const std::string& path) {
  std::error_code ec;
  fs::path folder = fs::is_directory(path, ec) ? fs::path(path) : fs::path(path).parent_path();
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return false;
  return static_cast<unsigned long long>(info.f_bavail) * info.f_frsize < nearlyFullBytes;
}

Verdict judgeMedia(const std::string& runDir, const std::string& path, const MediaWanted& wanted,
                   const ToolEnd& tool, util::Frontend* frontend) {
  return judgeMedia(runDir, path, wanted, tool, EndKnown{}, frontend);
}

Verdict judgeMedia(const std::string& runDir, const std::string& path, const MediaWanted& wanted,
                   const ToolEnd& tool, const EndKnown& known, util::Frontend* frontend) {
  Verdict verdict;
  const std::string file = absolute(runDir, path);
  const bool toolDiskFull = tool.reportedDiskFull() || known.diskFull;
  const bool diskFull = toolDiskFull || diskNearlyFull(file);
  // A fault of the file names the full disk when that is what caused it.
  const auto failed = [&](Failure failure) {
    verdict.failure = diskFull ? Failure::DiskFull : failure;
    return verdict;
  };
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size == 0) return failed(Failure::NoData);
  const MediaProbe probe = probeMedia(runDir, file, frontend);
  verdict.seconds = probe.seconds;
  if (!probe.readable) return failed(Failure::Unreadable);
  if ((wanted.video && !probe.video) || (wanted.audio && !probe.audio) || (!probe.video && !probe.audio))
    return failed(Failure::MissingStream);
  if (probe.seconds < wanted.minSeconds) return failed(Failure::CutShort);
  for (const MediaGap& gap : probe.gaps) {
    const bool atJoin = std::any_of(wanted.joins.begin(), wanted.joins.end(),
                                    [&gap](double join) { return std::abs(gap.at - join) <= joinSlackSeconds; });
    if (gap.inside && (wanted.holesExpected || atJoin)) continue;
    verdict.holeAt = gap.at;
    verdict.holeSeconds = gap.seconds;
    return failed(Failure::Hole);
  }
  if (wanted.wholeInput && tool.reportedInputLost()) return failed(Failure::CutShort);
  if (toolDiskFull) {
    verdict.failure = Failure::DiskFull;
  } else if (!known.exitIrrelevant && !tool.endedAsItShould()) {
    verdict.failure = Failure::ToolExit;
    verdict.tool = tool.name();
    verdict.exitStatus = tool.exitStatus().value_or(-1);
  } else if (known.inputCut ||
             (wanted.askedSeconds && verdict.seconds + lengthToleranceSeconds < *wanted.askedSeconds)) {
    // A file that is whole in itself, but holds less than the job's input was to give.
    verdict.failure = Failure::CutShort;
  }
  return verdict;
}

ContentKind contentKind(std::string_view head) {
  const auto at = [&head](std::size_t offset, std::string_view bytes) {
    return head.size() >= offset + bytes.size() && head.substr(offset, bytes.size()) == bytes;
  };
  if (at(0, "\xFF\xD8\xFF") || at(0, "\x89PNG\r\n\x1A\n") || at(0, "GIF87a") || at(0, "GIF89a") ||
      (at(0, "RIFF") && at(8, "WEBP")))
    return ContentKind::Media;
  // ISO media files (MP4, MOV, AVIF, HEIF) begin with a box: its size, then its type. QuickTime
  // files written before the ftyp box existed begin with one of the others.
  for (const std::string_view box : {"ftyp", "moov", "mdat", "wide", "free", "skip"})
    if (at(4, box)) return ContentKind::Media;
  // An error page or an API's answer sent with status 200: markup or JSON after any byte-order mark
  // and white space.
  std::string_view text = head;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && (text[first] == '<' || text[first] == '{' || text[first] == '['))
    return ContentKind::WebPage;
  return ContentKind::Other;
}

Verdict judgeProductFile(const std::string& path, const ToolEnd& fetcher) {
  Verdict verdict;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size == 0) {
    verdict.failure = Failure::NoData;
  } else if (fs::exists(path + ".aria2", ec)) {
    verdict.failure = Failure::CutShort;
  } else {
    std::ifstream in(path, std::ios::binary);
    std::string head(512, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
    const ContentKind kind = contentKind(head);
    if (kind == ContentKind::WebPage) verdict.failure = Failure::WebPage;
    if (kind == ContentKind::Other) verdict.failure = Failure::NotMedia;
  }
  // A file cut short or left empty names the full disk when that is what stopped it; aria2c stops
  // writing a file the disk has no room for and leaves it with its control file.
  if ((verdict.failure == Failure::NoData || verdict.failure == Failure::CutShort) && diskNearlyFull(path))
    verdict.failure = Failure::DiskFull;
  if (verdict.failure == Failure::CutShort && fetcher.reportedDiskFull()) verdict.failure = Failure::DiskFull;
  return verdict;
}

}  // namespace download
