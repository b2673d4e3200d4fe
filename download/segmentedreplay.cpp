#include "download/segmentedreplay.h"

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "download/partfeeder.h"
#include "download/partjoin.h"
#include "download/playlist.h"
#include "download/processrunner.h"
#include "download/progresscount.h"
#include "download/replayend.h"
#include "download/savefolder.h"
#include "download/segmentdecrypt.h"
#include "download/segmentfetch.h"
#include "download/taskjournal.h"
#include "download/verdict.h"
#include "util/fileutil.h"
#include "util/frontend.h"

namespace download {

namespace {

namespace fs = std::filesystem;

// A playlist and the AES-128 keys its segments need.
struct FetchedPlaylist {
  Playlist playlist;
  PlaylistKeys keys;
};

FetchedPlaylist fetchPlaylist(const std::string& address) {
  FetchedPlaylist fetched{readPlaylist(address), {}};
  if (fetched.playlist.code == 0) fetched.keys = fetchKeys(fetched.playlist);
  return fetched;
}

// One repair-mode download of the queue's running task. The segments are saved as files in
// Download/TASK/ and, within each part (between discontinuities), joined by their bytes into one
// stream in playlist order (decrypted, each part's init section first): each segment as soon as it
// and every one before it are on disk, while the later ones are still fetched. The stream goes
// through a named pipe, Download/TASK-K.fifo, into an ffmpeg that copies its packets into the
// part's MP4 meanwhile, so that after the last byte little more than the end of that copy is left
// (and for several parts their join). Should that ffmpeg fail, each part's stream is written to
// Download/TASK-K.stream from the segments and copied from there.
class SegmentedDownload {
public:
  SegmentedDownload(util::Frontend& frontend, RunningReplay& task, const ReplayChoices& choices, FetchedPlaylist fetched)
      : frontend_(frontend), task_(task), choices_(choices), playlist_(std::move(fetched.playlist)), id_(task.id()),
        download_(frontend.runDir() + "/Download/"), fetcher_(frontend, pieces_, download_, id_, choices.threadCount),
        bytes_(playlist_, std::move(fetched.keys.keys), pieces_, download_ + id_),
        feeder_(download_, id_, [this](int k) { return partOutput(k); }) {
    for (std::size_t i = 0; i < playlist_.segments.size(); ++i)
      pieces_.push_back({playlist_.segments[i], playlist_.ranges[i], std::to_string(i + 1) + ".ts"});
    for (std::size_t m = 0; m < playlist_.maps.size(); ++m)
      pieces_.push_back({playlist_.maps[m].address, playlist_.maps[m].range, "map-" + std::to_string(m + 1) + ".ts"});
    done_.assign(pieces_.size(), false);
  }
  ~SegmentedDownload() {
    closeStream();
    feeder_.finish();
  }

  ReplayEnding run();

private:
  int total() const { return static_cast<int>(playlist_.segments.size()); }
  int partCount() const { return static_cast<int>(playlist_.parts.size()); }
  std::string pieceFile(std::size_t piece) const { return download_ + id_ + "/" + pieces_[piece].name; }
  std::string partFile(int k, const char* extension) const {
    return download_ + id_ + "-" + std::to_string(k) + extension;
  }
  // The part (from 1) that segment i (from 0) belongs to.
  int partOf(int i) const {
    int k = 1;
    while (k < partCount() && playlist_.parts[k - 1] <= i) ++k;
    return k;
  }
  // A piece that arrived whole: it holds data and has no aria2c control file beside it.
  bool onDisk(std::size_t piece) const {
    std::error_code ec;
    const auto size = fs::file_size(pieceFile(piece), ec);
    return !ec && size > 0 && !fs::exists(pieceFile(piece) + ".aria2", ec);
  }
  std::vector<std::size_t> missing() const {
    std::vector<std::size_t> out;
    for (std::size_t piece = 0; piece < pieces_.size(); ++piece)
      if (!onDisk(piece)) out.push_back(piece);
    return out;
  }
  // Marks a piece as arrived when it is on disk, or when reported, when aria2c said it is complete.
  void markDone(std::size_t piece, bool reported = false);
  void showProgress() {
    int done = 0;
    for (int i = 0; i < total(); ++i) done += done_[i] ? 1 : 0;
    task_.setProgress(countProgressText(done, total()));
    // The rate and time left count what this run fetched, not the pieces an earlier try left.
    const auto now = std::chrono::steady_clock::now();
    if (!figuresStarted_) {
      figuresStarted_ = true;
      startedAt_ = now;
      startBytes_ = doneBytes_;
      startDone_ = done;
    }
    util::TransferFigures figures;
    figures.bytes = doneBytes_;
    const double seconds = std::chrono::duration<double>(now - startedAt_).count();
    if (seconds >= 1 && done > startDone_) {
      figures.bytesPerSecond = static_cast<long long>(static_cast<double>(doneBytes_ - startBytes_) / seconds);
      figures.secondsLeft =
          static_cast<long long>(seconds / (done - startDone_) * (total() - done) + 0.5);
    }
    task_.setFigures(figures);
  }
  // Appends every segment that is next in line and on disk (with its init section) to its part.
  void advance();
  // Each part's stream written to Download/TASK-K.stream from the segments on disk.
  bool writeStreams();
  void closeStream();
  void removeJoinFiles();
  std::string partOutput(int k) const {
    return partCount() == 1 ? "Download/" + id_ + ".mp4" : "Download/" + id_ + "-" + std::to_string(k) + ".mp4";
  }
  // The joined replay in Download/TASK.mp4, or why there is none.
  Verdict join();
  // Part k's MP4 at to, from its copy made while the segments arrived, or where that failed, copied
  // from the part's stream written out of the segments.
  ToolEnd remux(int k, const std::string& to);
  ToolEnd runFfmpeg(const std::vector<std::string>& arguments);
  // Removes what the join made; whether segments are left for the next press.
  bool discardJoin();
  // Why segments on disk could not be read: the one that did not decrypt, when one did not.
  Verdict unreadable() const {
    return bytes_.undecryptable().empty() ? Verdict::unreadable() : Verdict::undecryptable(bytes_.undecryptable());
  }
  bool streamDiskFull() const { return streamBroken_ && streamBroken_->failure == Failure::DiskFull; }
  // What the judge of the join is told beyond its tools' words: a stream of ours the disk refused.
  EndKnown streamEnd() const {
    EndKnown known;
    known.diskFull = streamDiskFull();
    return known;
  }
  ReplayEnding fail(const Verdict& verdict);
  // The end of a download that the user or a signal stopped: the segments that came stay.
  ReplayEnding stopped();
  ReplayEnding save(const Verdict& verdict);

  util::Frontend& frontend_;
  RunningReplay& task_;
  const ReplayChoices& choices_;
  Playlist playlist_;
  std::string id_;
  std::string download_;
  std::vector<Piece> pieces_;  // the segments in order, then the maps
  std::vector<bool> done_;
  PieceFetcher fetcher_;
  SegmentBytes bytes_;
  // The copy of the part being appended, fed through its pipe.
  PartFeeder feeder_;
  long long doneBytes_ = 0;  // the sizes of the pieces done
  bool figuresStarted_ = false;
  std::chrono::steady_clock::time_point startedAt_{};
  long long startBytes_ = 0;
  int startDone_ = 0;
  int appended_ = 0;  // segments 0 to appended_ - 1 are in their part's stream
  std::FILE* stream_ = nullptr;
  int streamMap_ = -1;
  // Why the parts' streams could not be written (a full disk, a segment that did not read).
  std::optional<Verdict> streamBroken_;
  MediaWanted wanted_;
  // What the first part's stream holds, read while the later segments arrive.
  std::future<MediaProbe> firstProbe_;
  // A signal ended one of the join's ffmpeg runs.
  bool joinSignalled_ = false;
  // The parts' streams were written out of the segments for the join.
  bool streamsWritten_ = false;
};

void SegmentedDownload::markDone(std::size_t piece, bool reported) {
  if (piece >= pieces_.size() || done_[piece]) return;
  // aria2c reports a file complete just before it removes its control file.
  std::error_code ec;
  if (reported ? fs::file_size(pieceFile(piece), ec) == 0 || ec : !onDisk(piece)) return;
  done_[piece] = true;
  {
    std::error_code sized;
    const auto size = fs::file_size(pieceFile(piece), sized);
    if (!sized) doneBytes_ += static_cast<long long>(size);
  }
  if (piece < static_cast<std::size_t>(total())) showProgress();
  advance();
}

void SegmentedDownload::closeStream() {
  if (stream_) std::fclose(stream_);
  stream_ = nullptr;
}

void SegmentedDownload::removeJoinFiles() {
  closeStream();
  feeder_.finish();
  for (int k = 1; k <= partCount(); ++k) {
    deleteFile(partFile(k, ".stream"));
    deleteFile(partFile(k, ".fifo"));
  }
  deleteFile(download_ + id_ + "-probe.stream");
  appended_ = total();  // nothing more is appended
}

void SegmentedDownload::advance() {
  while (appended_ < total() && done_[appended_]) {
    const int i = appended_;
    const int map = playlist_.mapOf[i];
    if (map >= 0 && !done_[total() + map]) return;
    const int k = partOf(i);
    if (!feeder_.broken() && k != feeder_.part()) {
      feeder_.start(k);
      streamMap_ = -1;
    }
    const std::optional<std::string> bytes = bytes_.of(i, streamMap_);
    if (!bytes) {
      streamBroken_ = unreadable();
      removeJoinFiles();
      return;
    }
    feeder_.write(*bytes);
    appended_ = i + 1;
    if (i == 0) {
      // What the first segment holds, read while the others arrive.
      const std::string runDir = frontend_.runDir();
      const std::string probe = download_ + id_ + "-probe.stream";
      if (util::writeWholeFile(probe, *bytes))
        firstProbe_ = std::async(std::launch::async, [runDir, probe] { return probeMedia(runDir, probe); });
    }
  }
  // With the last segment in its stream, the copy ends at once, while aria2c is still winding down.
  if (appended_ == total()) feeder_.finish();
}

bool SegmentedDownload::writeStreams() {
  for (int i = 0; i < total(); ++i) {
    const int k = partOf(i);
    if (!stream_ || (i > 0 && partOf(i - 1) != k)) {
      closeStream();
      stream_ = std::fopen(partFile(k, ".stream").c_str(), "wb");
      streamMap_ = -1;
      if (!stream_) return false;
    }
    const std::optional<std::string> bytes = bytes_.of(i, streamMap_);
    if (!bytes || std::fwrite(bytes->data(), 1, bytes->size(), stream_) != bytes->size()) {
      if (bytes) streamBroken_ = errno == ENOSPC || diskNearlyFull(download_) ? Verdict::diskFull() : unreadable();
      else streamBroken_ = unreadable();
      closeStream();
      return false;
    }
  }
  const bool flushed = !stream_ || std::fflush(stream_) == 0;
  if (!flushed) streamBroken_ = Verdict::diskFull();
  closeStream();
  return flushed;
}

ToolEnd SegmentedDownload::runFfmpeg(const std::vector<std::string>& arguments) {
  ToolEnd tool("ffmpeg");
  std::vector<std::string> argv = {"Bin/ffmpeg", "-y", "-nostdin"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto status = runCommand(argv,
                                 [&](std::string_view piece) {
                                   tool.feed(piece);
                                   const std::string text = replayProgressText(piece);
                                   if (!text.empty()) task_.setProgress(text);
                                 },
                                 &frontend_);
  tool.setExit(status);
  if (tool.signalled()) joinSignalled_ = true;
  return tool;
}

ToolEnd SegmentedDownload::remux(int k, const std::string& to) {
  const auto live = feeder_.ends().find(k);
  if (!feeder_.broken() && live != feeder_.ends().end()) return live->second;
  if (live != feeder_.ends().end() && live->second.reportedDiskFull()) return live->second;
  // Without its stream no ffmpeg runs: the tool that never ran, with the full disk that stopped
  // the stream told to the judge apart (streamEnd).
  if (!streamsWritten_ && !(streamsWritten_ = writeStreams())) return ToolEnd("ffmpeg");
  return runFfmpeg({"-i", "Download/" + id_ + "-" + std::to_string(k) + ".stream", "-c", "copy", to});
}

Verdict SegmentedDownload::join() {
  feeder_.finish();
  const std::string output = "Download/" + id_ + ".mp4";
  if (partCount() == 1) {
    const ToolEnd tool = remux(1, output);
    return judgeMedia(frontend_.runDir(), output, wanted_, tool, streamEnd(), &frontend_);
  }
  // Each part lasts as long as the playlist says its segments do: its audio and video rarely end
  // together, and the next part starts where the source's own timeline goes on.
  std::string allParts;
  std::vector<std::string> parameters;
  std::vector<std::string> inputs;
  for (int k = 1; k <= partCount(); ++k) {
    const int first = k == 1 ? 0 : playlist_.parts[k - 2];
    if (playlist_.parts[k - 1] <= first) continue;  // a part without segments
    const std::string part = id_ + "-" + std::to_string(k) + ".mp4";
    const ToolEnd tool = remux(k, partOutput(k));
    // A tool that failed on the way is the whole join's verdict.
    if (!tool.endedAsItShould()) return Verdict::toolFailed(tool, streamEnd().diskFull);
    double seconds = 0;
    for (int i = first; i < playlist_.parts[k - 1]; ++i) seconds += playlist_.durations[i];
    allParts += concatEntry(part, seconds);
    inputs.push_back("Download/" + part);
    parameters.push_back(streamParameters(frontend_.runDir(), "Download/" + part, frontend_));
  }
  bool same = true;
  for (const std::string& p : parameters) same = same && p == parameters.front() && !p.empty();
  ToolEnd tool("ffmpeg");
  if (same) {
    util::writeWholeFile(download_ + id_ + "-all.txt", allParts);
    tool = runFfmpeg({"-f", "concat", "-safe", "0", "-i", "Download/" + id_ + "-all.txt", "-c", "copy", output});
    deleteFile(download_ + id_ + "-all.txt");
  } else {
    const MediaProbe first = probeMedia(frontend_.runDir(), inputs.front(), &frontend_);
    tool = runFfmpeg(reencodeArguments(inputs, parameters.front(), first, output));
  }
  return judgeMedia(frontend_.runDir(), output, wanted_, tool, &frontend_);
}

bool SegmentedDownload::discardJoin() {
  // What arrived stays in Download/TASK for the next press; files made from it go.
  removeJoinFiles();
  deleteFile(download_ + id_ + ".mp4");
  deleteFile(download_ + id_ + "a.txt");
  deleteFile(download_ + id_ + "-all.txt");
  for (int k = 1; k <= partCount(); ++k) deleteFile(partFile(k, ".mp4"));
  std::error_code ec;
  return fs::is_directory(download_ + id_, ec) && !fs::is_empty(download_ + id_, ec);
}

ReplayEnding SegmentedDownload::fail(const Verdict& verdict) {
  const bool kept = discardJoin();
  return ReplayEnding::failed("下载失败（" + verdict.reason() + "），" +
                              (kept ? "已下载的分段留在：" + download_ + id_ : "没有保存文件：" + task_.title()));
}

ReplayEnding SegmentedDownload::stopped() {
  int arrived = 0;
  for (int i = 0; i < total(); ++i) arrived += onDisk(static_cast<std::size_t>(i)) ? 1 : 0;
  const bool kept = discardJoin();
  return ReplayEnding::stopped(kept ? "已停止，已下载的分段留在：" + download_ + id_ + "（" + std::to_string(arrived) +
                                          " / " + std::to_string(total()) + "）"
                                    : "已停止，没有保存文件：" + task_.title());
}

ReplayEnding SegmentedDownload::save(const Verdict& verdict) {
  if (!verdict.saved()) return fail(verdict);
  frontend_.setStatusText("下载完成，正在清理临时文件...");
  removeJoinFiles();
  const std::string title = task_.fileTitle();
  for (int k = 1; partCount() > 1 && k <= partCount(); ++k) {
    const std::string part = partFile(k, ".mp4");
    if (choices_.saveParts && util::pathExists(part))
      saveToFolder(part, choices_.saveDir, title + " - 分拆" + std::to_string(k) + ".mp4");
    else
      deleteFile(part);
  }
  deleteFile(download_ + id_ + "a.txt");
  std::error_code ec;
  fs::remove_all(download_ + id_, ec);
  return saveReplay(task_, download_ + id_ + ".mp4", choices_.saveDir, ReplayMode::Repair);
}

ReplayEnding SegmentedDownload::run() {
  frontend_.setStatusText("M3U8解析成功，分段总数:" + std::to_string(total()));
  if (total() == 0) return fail(Verdict::nothingListed());
  util::ensureDirectory(download_ + id_);
  task_.setState(util::TaskState::Downloading);
  // Pieces kept from an earlier try count as done and join at once; only the others are fetched.
  std::vector<std::size_t> wanted = missing();
  for (std::size_t piece = 0; piece < pieces_.size(); ++piece) markDone(piece);
  showProgress();
  frontend_.setStatusText("Fetchora正在拼命下载中...");
  std::optional<PieceFetcher::Round> fetched;
  // aria2c's words of the last round, when it ran in it.
  const auto aria2c = [&fetched]() -> const ToolEnd* {
    return fetched && fetched->aria2c ? &*fetched->aria2c : nullptr;
  };
  // A piece that did not arrive is asked for once more, on the same list.
  for (int round = 0; round < 2 && !wanted.empty(); ++round) {
    fetched = fetcher_.fetch(wanted, [this](std::size_t piece, bool reported) { markDone(piece, reported); });
    if (!fetched) {
      frontend_.showMessage(util::Frontend::MessageKind::Warning, "写入错误", "写索引文件失败,请检查磁盘空间是否足够！");
      deleteFile(download_ + id_ + "a.txt");
      removeJoinFiles();
      return ReplayEnding::requeued();
    }
    // The program is closing and the tool goes on: its files stay where they are.
    if (frontend_.closing()) return ReplayEnding::interrupted(task_);
    if (frontend_.stopAsked() || (aria2c() && aria2c()->signalled())) return stopped();
    // A finished piece whose line was missed joins now.
    for (std::size_t piece = 0; piece < pieces_.size(); ++piece) markDone(piece);
    wanted = missing();
    if ((aria2c() && aria2c()->reportedDiskFull()) || fetcher_.diskFull()) break;
  }
  deleteFile(download_ + id_ + "a.txt");
  if ((aria2c() && aria2c()->reportedDiskFull()) || fetcher_.diskFull() || streamDiskFull())
    return fail(Verdict::diskFull());
  if (!wanted.empty())
    return fail(Verdict::piecesMissing(static_cast<int>(wanted.size()), static_cast<int>(pieces_.size()),
                                       pieces_[wanted.front()].address));
  if (aria2c() && !aria2c()->endedAsItShould()) return fail(Verdict::toolFailed(*aria2c()));
  if (streamBroken_) return fail(*streamBroken_);

  // The joined file must hold the streams the segments hold.
  if (firstProbe_.valid()) {
    const MediaProbe first = firstProbe_.get();
    if (first.readable && (first.video || first.audio)) {
      wanted_.video = first.video;
      wanted_.audio = first.audio;
    }
  }
  task_.setState(util::TaskState::Joining);
  const Verdict verdict = join();
  if (frontend_.closing()) return ReplayEnding::interrupted(task_);
  // A join the user or a signal cut off is no fault of the segments, which stay.
  if (!verdict.saved() && (frontend_.stopAsked() || joinSignalled_)) return stopped();
  return save(verdict);
}

}  // namespace

ReplayEnding downloadSegmented(util::Frontend& frontend, RunningReplay& task, const ReplayChoices& choices) {
  FetchedPlaylist fetched = fetchPlaylist(task.streamAddress());
  const std::string& keyProblem = fetched.keys.problem;
  const int code = fetched.playlist.code != 0 ? fetched.playlist.code : keyProblem.empty() ? 0 : 4;
  if (code != 0)
    return ReplayEnding::unreadable("M3U8解析出错，错误代码:" + std::to_string(code) +
                                    (keyProblem.empty() ? std::string() : "，" + keyProblem));
  expectPlaylist(frontend.runDir(), task.id(), fetched.playlist);
  return SegmentedDownload(frontend, task, choices, std::move(fetched)).run();
}

}  // namespace download
