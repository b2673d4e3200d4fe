#include "download/verdict.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
// Less room than this left on the disk, beside a broken file, reads as a full disk.
constexpr unsigned long long nearlyFullBytes = 1024 * 1024;

std::optional<double> number(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (text.empty()) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || errno != 0 || !(value >= 0)) return std::nullopt;
  return value;
}

std::string absolute(const std::string& runDir, const std::string& path) {
  return !path.empty() && path.front() == '/' ? path : runDir + "/" + path;
}

// The span of the packets' time stamps, for files whose container states no duration (a
// fragmented MP4 that ended without its index, a transport stream cut short).
double packetSpan(const std::string& probe, const std::string& file, util::Frontend* frontend) {
  std::string out;
  const auto status = runCommand({probe, "-v", "error", "-show_entries", "packet=pts_time,duration_time", "-of",
                                  "csv=p=0", file},
                                 [&out](std::string_view piece) { out.append(piece); }, frontend, OnStop::RunToEnd);
  if (!status || *status != 0) return 0;
  std::optional<double> first;
  double last = 0;
  for (const std::string_view line : util::textLines(out)) {
    const std::size_t comma = line.find(',');
    const auto pts = number(line.substr(0, comma));
    if (!pts) continue;
    const auto duration = comma == std::string_view::npos ? std::nullopt : number(line.substr(comma + 1));
    first = first ? std::min(*first, *pts) : *pts;
    last = std::max(last, *pts + duration.value_or(0));
  }
  return first ? std::max(0.0, last - *first) : 0;
}

}  // namespace

std::string Verdict::reason() const {
  switch (failure) {
    case Failure::None: return {};
    case Failure::NoData: return "没有收到数据";
    case Failure::CutShort: return "文件不完整";
    case Failure::Unreadable: return "文件无法读取";
    case Failure::MissingStream: return "缺少视频或音频";
    case Failure::DiskFull: return "磁盘空间不足";
    case Failure::ToolExit: return tool + " 退出码 " + std::to_string(exitStatus);
    case Failure::NotMedia: return "不是图片或视频";
    case Failure::WebPage: return "不是图片或视频（服务器返回了网页）";
  }
  return {};
}

void ToolEnd::feed(std::string_view piece) {
  if (diskFull_ && inputLost_) return;
  std::string seen = carry_;
  seen.append(piece);
  std::size_t longest = diskFullMessage.size();
  if (seen.find(diskFullMessage) != std::string::npos) diskFull_ = true;
  for (const std::string_view message : inputLostMessages) {
    longest = std::max(longest, message.size());
    if (seen.find(message) != std::string::npos) inputLost_ = true;
  }
  const std::size_t keep = std::min(seen.size(), longest - 1);
  carry_ = seen.substr(seen.size() - keep);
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

MediaProbe probeMedia(const std::string& runDir, const std::string& path, util::Frontend* frontend) {
  MediaProbe probe;
  const std::string tool = ffprobePath(runDir);
  const std::string file = absolute(runDir, path);
  std::string out;
  const auto status =
      runCommand({tool, "-v", "error", "-show_entries", "format=duration:stream=codec_type,duration", "-of", "flat", file},
                 [&out](std::string_view piece) { out.append(piece); }, frontend, OnStop::RunToEnd);
  if (!status || *status != 0) return probe;
  probe.readable = true;
  std::optional<double> formatSeconds;
  double streamSeconds = 0;
  for (const std::string_view line : util::textLines(out)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key.starts_with("streams.stream.") && key.ends_with(".codec_type")) {
      if (value == "\"video\"") probe.video = true;
      if (value == "\"audio\"") probe.audio = true;
    } else if (key == "format.duration") {
      formatSeconds = number(value);
    } else if (key.starts_with("streams.stream.") && key.ends_with(".duration")) {
      streamSeconds = std::max(streamSeconds, number(value).value_or(0));
    }
  }
  // A duration the container states is what plays, 0 included: an MP4 whose edit list shows none of
  // its packets (a cut that started past the end of its source) states 0 while its streams state
  // the seconds they hold. The streams and packets count only where the container states nothing.
  if (formatSeconds) {
    probe.seconds = *formatSeconds;
    return probe;
  }
  probe.seconds = streamSeconds;
  if (probe.seconds <= 0 && (probe.video || probe.audio)) probe.seconds = packetSpan(tool, file, frontend);
  return probe;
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
  Verdict verdict;
  const std::string file = absolute(runDir, path);
  const bool diskFull = tool.reportedDiskFull() || diskNearlyFull(file);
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
  if (wanted.wholeInput && tool.reportedInputLost()) return failed(Failure::CutShort);
  if (tool.reportedDiskFull()) {
    verdict.failure = Failure::DiskFull;
  } else if (!tool.endedAsItShould()) {
    verdict.failure = Failure::ToolExit;
    verdict.tool = tool.name();
    verdict.exitStatus = tool.exitStatus().value_or(-1);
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

Verdict judgeProductFile(const std::string& path) {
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
  // A file cut short or left empty names the full disk when that is what stopped it.
  if ((verdict.failure == Failure::NoData || verdict.failure == Failure::CutShort) && diskNearlyFull(path))
    verdict.failure = Failure::DiskFull;
  return verdict;
}

}  // namespace download
