#include "download/segmentedreplay.h"

#include <chrono>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "download/playlist.h"
#include "download/processrunner.h"
#include "download/replayqueue.h"
#include "download/savefolder.h"
#include "download/verdict.h"
#include "util/fileutil.h"
#include "util/frontend.h"

namespace download {

namespace {

namespace fs = std::filesystem;

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out.good();
}

// The playlist is fetched beside the window's thread, which keeps running its events meanwhile.
Playlist fetchPlaylist(util::Frontend& frontend, const std::string& address) {
  std::future<Playlist> reading = std::async(std::launch::async, [address] { return readPlaylist(address); });
  while (reading.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) frontend.pumpEvents();
  return reading.get();
}

// A concat list line. The tools resolve it against the list's own folder, Download/.
std::string concatLine(const std::string& relative) { return "file '" + relative + "'\r\n"; }

// A number as every tool reads it, whatever the locale.
std::string plainNumber(double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6).ptr;
  return std::string(text, end);
}

// "37.5 % (3 / 8)": the share of the segments that are on disk.
std::string progressText(int done, int total) {
  const double percent = total > 0 ? std::round(done * 10000.0 / total) / 100.0 : 0.0;
  char number[32];
  std::snprintf(number, sizeof number, "%.13g", percent);
  return std::string(number) + " % (" + std::to_string(done) + " / " + std::to_string(total) + ")";
}

// The segment number of an aria2c line "Download complete: Download/TASK/N.ts"; 0 for other lines.
int completedSegment(std::string_view line) {
  constexpr std::string_view mark = "Download complete: ";
  const std::size_t at = line.find(mark);
  if (at == std::string_view::npos) return 0;
  std::string_view path = line.substr(at + mark.size());
  while (!path.empty() && (path.back() == '\r' || path.back() == ' ')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.size() < 4 || path.substr(path.size() - 3) != ".ts") return 0;
  path.remove_suffix(3);
  int number = 0;
  for (const char c : path) {
    if (c < '0' || c > '9' || number > 10000000) return 0;
    number = number * 10 + (c - '0');
  }
  return number;
}

// One repair-mode download of the queue's running task. The segments are saved as files in
// Download/TASK/ (N.ts for segment N) and, within each part (between discontinuities), joined by
// their bytes into one stream, Download/TASK-K.stream, in playlist order: each segment as soon as
// it and every one before it are on disk, while aria2c still fetches the later ones. After the last
// byte only one copy per part into an MP4 is left, and for several parts their join.
class SegmentedDownload {
public:
  SegmentedDownload(util::Frontend& frontend, ReplayTask& task, const ReplayChoices& choices, Playlist playlist)
      : frontend_(frontend), task_(task), choices_(choices), playlist_(std::move(playlist)), id_(task.id()),
        download_(frontend.runDir() + "/Download/"), done_(playlist_.segments.size() + 1, false) {}
  ~SegmentedDownload() { closeStream(); }

  ReplayOutcome run();

private:
  int total() const { return static_cast<int>(playlist_.segments.size()); }
  int partCount() const { return static_cast<int>(playlist_.parts.size()); }
  std::string segmentFile(int i) const { return download_ + id_ + "/" + std::to_string(i) + ".ts"; }
  std::string partFile(int k, const char* extension) const {
    return download_ + id_ + "-" + std::to_string(k) + extension;
  }
  // The part (from 1) that segment i belongs to.
  int partOf(int i) const {
    int k = 1;
    while (k < partCount() && playlist_.parts[k - 1] < i) ++k;
    return k;
  }
  // A segment that aria2c finished: it holds data and has no control file beside it.
  bool onDisk(int i) const {
    std::error_code ec;
    const auto size = fs::file_size(segmentFile(i), ec);
    return !ec && size > 0 && !fs::exists(segmentFile(i) + ".aria2", ec);
  }
  std::vector<int> missing() const {
    std::vector<int> out;
    for (int i = 1; i <= total(); ++i)
      if (!onDisk(i)) out.push_back(i);
    return out;
  }
  void markDone(int i);
  void showProgress() {
    int done = 0;
    for (int i = 1; i <= total(); ++i) done += done_[i] ? 1 : 0;
    task_.setCell(util::column::progress, progressText(done, total()));
  }
  // Appends every segment that is next in line and on disk to its part's stream.
  void advance();
  bool append(int i);
  void closeStream();
  void removeJoinFiles();
  // aria2c fetches the segments of wanted (continuing those it began); nullopt when the list
  // could not be written.
  std::optional<ToolEnd> fetch(const std::vector<int>& wanted);
  // The joined replay in Download/TASK.mp4, or why there is none.
  Verdict join();
  ToolEnd runFfmpeg(const std::vector<std::string>& arguments);
  ReplayOutcome fail(const std::string& reason);
  ReplayOutcome save(const Verdict& verdict);

  util::Frontend& frontend_;
  ReplayTask& task_;
  const ReplayChoices& choices_;
  Playlist playlist_;
  std::string id_;
  std::string download_;
  std::vector<bool> done_;  // by segment number from 1
  int appended_ = 0;        // segments 1 to appended_ are in their part's stream
  std::FILE* stream_ = nullptr;
  int streamPart_ = 0;
  std::optional<Failure> streamBroken_;
  MediaWanted wanted_;
  // What the first part's stream holds, read while the later segments arrive.
  std::future<MediaProbe> firstProbe_;
};

void SegmentedDownload::markDone(int i) {
  if (i < 1 || i > total() || done_[i] || !onDisk(i)) return;
  done_[i] = true;
  showProgress();
  advance();
}

void SegmentedDownload::closeStream() {
  if (stream_) std::fclose(stream_);
  stream_ = nullptr;
}

void SegmentedDownload::removeJoinFiles() {
  closeStream();
  for (int k = 1; k <= partCount(); ++k) deleteFile(partFile(k, ".stream"));
  appended_ = total();  // nothing more is appended
}

bool SegmentedDownload::append(int i) {
  const int k = partOf(i);
  if (k != streamPart_) {
    closeStream();
    stream_ = std::fopen(partFile(k, ".stream").c_str(), "wb");
    streamPart_ = k;
    if (!stream_) return false;
  }
  std::FILE* in = std::fopen(segmentFile(i).c_str(), "rb");
  if (!in) return false;
  char buffer[1 << 16];
  bool ok = true;
  for (std::size_t n; ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
    ok = std::fwrite(buffer, 1, n, stream_) == n;
  ok = ok && !std::ferror(in) && std::fflush(stream_) == 0;
  std::fclose(in);
  return ok;
}

void SegmentedDownload::advance() {
  while (appended_ < total() && done_[appended_ + 1]) {
    const int i = appended_ + 1;
    if (!append(i)) {
      // The disk could not take the stream: it goes at once, so that the segments still fit.
      streamBroken_ = errno == ENOSPC || diskNearlyFull(download_) ? Failure::DiskFull : Failure::Unreadable;
      removeJoinFiles();
      return;
    }
    appended_ = i;
    if (i == 1) {
      const std::string runDir = frontend_.runDir();
      const std::string stream = partFile(partOf(1), ".stream");
      firstProbe_ = std::async(std::launch::async, [runDir, stream] { return probeMedia(runDir, stream); });
    }
  }
}

std::optional<ToolEnd> SegmentedDownload::fetch(const std::vector<int>& wanted) {
  std::string list;
  for (const int i : wanted)
    list += playlist_.segments[i - 1] + "\r\n dir=Download/" + id_ + "\r\n out=" + std::to_string(i) + ".ts\r\n";
  const std::string listPath = download_ + id_ + "a.txt";
  if (!writeText(listPath, list)) return std::nullopt;
  ToolEnd tool("aria2c");
  std::string carry;
  const auto status = runCommand(
      {"Bin/aria2c", "-c", "--max-concurrent-downloads=" + std::to_string(choices_.threadCount),
       "--input-file=Download/" + id_ + "a.txt"},
      [&](std::string_view piece) {
        tool.feed(piece);
        carry.append(piece);
        for (std::size_t end = carry.find('\n'); end != std::string::npos; end = carry.find('\n')) {
          markDone(completedSegment(std::string_view(carry).substr(0, end)));
          carry.erase(0, end + 1);
        }
      },
      &frontend_);
  tool.setExit(status);
  return tool;
}

ToolEnd SegmentedDownload::runFfmpeg(const std::vector<std::string>& arguments) {
  ToolEnd tool("ffmpeg");
  std::vector<std::string> argv = {"Bin/ffmpeg", "-y", "-nostdin"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto status = runCommand(argv,
                                 [&](std::string_view piece) {
                                   tool.feed(piece);
                                   const std::string text = replayProgressText(piece);
                                   if (!text.empty()) task_.setCell(util::column::progress, text);
                                 },
                                 &frontend_);
  tool.setExit(status);
  return tool;
}

Verdict SegmentedDownload::join() {
  closeStream();
  const std::string output = "Download/" + id_ + ".mp4";
  // A tool that failed on the way is the whole join's verdict.
  const auto failedRun = [](const ToolEnd& tool) {
    Verdict broken;
    broken.failure = tool.reportedDiskFull() ? Failure::DiskFull : Failure::ToolExit;
    broken.tool = tool.name();
    broken.exitStatus = tool.exitStatus().value_or(-1);
    return broken;
  };
  // Each part's stream becomes an MP4 by a copy of its packets.
  std::vector<int> joined;
  for (int k = 1; k <= partCount(); ++k) {
    const int first = k == 1 ? 0 : playlist_.parts[k - 2];
    if (playlist_.parts[k - 1] <= first) continue;
    joined.push_back(k);
  }
  const auto remux = [&](int k, const std::string& to) {
    return runFfmpeg({"-i", "Download/" + id_ + "-" + std::to_string(k) + ".stream", "-c", "copy", to});
  };
  if (joined.size() == 1 && partCount() == 1) {
    const ToolEnd tool = remux(joined.front(), output);
    return judgeMedia(frontend_.runDir(), output, wanted_, tool, &frontend_);
  }
  // Each part lasts as long as the playlist says its segments do: its audio and video rarely end
  // together, and the next part starts where the source's own timeline goes on.
  std::string allParts;
  for (const int k : joined) {
    const std::string part = id_ + "-" + std::to_string(k) + ".mp4";
    const ToolEnd tool = remux(k, "Download/" + part);
    if (!tool.endedAsItShould()) return failedRun(tool);
    allParts += concatLine(part);
    double seconds = 0;
    for (int i = (k == 1 ? 0 : playlist_.parts[k - 2]) + 1; i <= playlist_.parts[k - 1]; ++i)
      seconds += playlist_.durations[i - 1];
    if (seconds > 0) allParts += "duration " + plainNumber(seconds) + "\r\n";
  }
  writeText(download_ + id_ + "-all.txt", allParts);
  const ToolEnd tool = runFfmpeg({"-f", "concat", "-safe", "0", "-i", "Download/" + id_ + "-all.txt", "-c", "copy", output});
  deleteFile(download_ + id_ + "-all.txt");
  return judgeMedia(frontend_.runDir(), output, wanted_, tool, &frontend_);
}

ReplayOutcome SegmentedDownload::fail(const std::string& reason) {
  // What arrived stays in Download/TASK for the next press; files made from it go.
  removeJoinFiles();
  deleteFile(download_ + id_ + ".mp4");
  deleteFile(download_ + id_ + "a.txt");
  deleteFile(download_ + id_ + "-all.txt");
  for (int k = 1; k <= partCount(); ++k) deleteFile(partFile(k, ".mp4"));
  task_.setCell(util::column::state, ReplayQueue::failedState);
  frontend_.setStatusText("下载失败，" + reason + "：" + task_.cell(util::column::name));
  return ReplayOutcome::Failed;
}

ReplayOutcome SegmentedDownload::save(const Verdict& verdict) {
  if (!verdict.saved()) return fail(verdict.reason());
  frontend_.setStatusText("下载完成，正在清理临时文件...");
  removeJoinFiles();
  const std::string title = task_.fileTitle();
  for (int k = 1; partCount() > 1 && k <= partCount(); ++k) {
    const std::string part = partFile(k, ".mp4");
    if (choices_.saveParts && util::pathExists(part))
      saveToFolder(part, choices_.saveDir, title + " - 分拆" + std::to_string(k) + ".mp4", &frontend_);
    else
      deleteFile(part);
  }
  deleteFile(download_ + id_ + "a.txt");
  std::error_code ec;
  fs::remove_all(download_ + id_, ec);
  const SaveResult saved = saveToFolder(download_ + id_ + ".mp4", choices_.saveDir, title + ".mp4", &frontend_);
  task_.savedPath = saved.path;
  task_.setCell(util::column::format, ".mp4");
  frontend_.setStatusText(saved.inFolder ? "下载完成，文件保存在：" + saved.path : unwritableFolderText(saved));
  task_.setCell(util::column::state, util::state::done);
  frontend_.playNotice();
  task_.remove();
  return ReplayOutcome::Saved;
}

ReplayOutcome SegmentedDownload::run() {
  frontend_.setStatusText("M3U8解析成功，分段总数:" + std::to_string(total()));
  if (total() == 0) return fail("没有分段");
  util::ensureDirectory(download_ + id_);
  task_.setCell(util::column::state, util::state::downloading);
  // Segments kept from an earlier try count as done and join at once; only the others are fetched.
  std::vector<int> wanted = missing();
  for (int i = 1; i <= total(); ++i) markDone(i);
  showProgress();
  frontend_.setStatusText("Quorvel正在拼命下载中...");
  std::optional<ToolEnd> fetched;
  // A segment that did not arrive is asked for once more, on the same list.
  for (int round = 0; round < 2 && !wanted.empty(); ++round) {
    fetched = fetch(wanted);
    if (!fetched) {
      frontend_.showMessage(util::Frontend::MessageKind::Warning, "写入错误", "写索引文件失败,请检查磁盘空间是否足够！");
      deleteFile(download_ + id_ + "a.txt");
      removeJoinFiles();
      // Back in the queue, so that the next press tries it again.
      task_.setCell(util::column::state, ReplayQueue::waitingState);
      return ReplayOutcome::Stopped;
    }
    // The program is closing and the tool goes on: its files stay where they are.
    if (frontend_.closing()) return ReplayOutcome::Stopped;
    // A finished segment whose line was missed joins now.
    for (int i = 1; i <= total(); ++i) markDone(i);
    wanted = missing();
    if (fetched->reportedDiskFull()) break;
  }
  deleteFile(download_ + id_ + "a.txt");
  if ((fetched && fetched->reportedDiskFull()) || streamBroken_ == Failure::DiskFull)
    return fail(Verdict{Failure::DiskFull}.reason());
  if (!wanted.empty())
    return fail("分段未能下载（" + std::to_string(wanted.size()) + " / " + std::to_string(total()) +
                "）：" + playlist_.segments[wanted.front() - 1]);
  if (fetched && !fetched->endedAsItShould())
    return fail(Verdict{Failure::ToolExit, "aria2c", fetched->exitStatus().value_or(-1)}.reason());
  if (streamBroken_) return fail(Verdict{*streamBroken_}.reason());

  // The joined file must hold the streams the segments hold.
  if (firstProbe_.valid()) {
    const MediaProbe first = firstProbe_.get();
    if (first.readable && (first.video || first.audio)) {
      wanted_.video = first.video;
      wanted_.audio = first.audio;
    }
  }
  task_.setCell(util::column::state, util::state::joining);
  const Verdict verdict = join();
  if (frontend_.closing()) return ReplayOutcome::Stopped;
  return save(verdict);
}

}  // namespace

ReplayOutcome downloadSegmented(util::Frontend& frontend, ReplayTask& task, const ReplayChoices& choices) {
  Playlist playlist = fetchPlaylist(frontend, task.cell(util::column::stream));
  if (playlist.code != 0) {
    frontend.setStatusText("M3U8解析出错，错误代码:" + std::to_string(playlist.code));
    task.setCell(util::column::state, util::state::unreadable);
    return ReplayOutcome::Stopped;
  }
  return SegmentedDownload(frontend, task, choices, std::move(playlist)).run();
}

}  // namespace download
