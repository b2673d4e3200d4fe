#include "download/segmentedreplay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "download/aria2clist.h"
#include "download/childprocess.h"
#include "download/playlist.h"
#include "download/processrunner.h"
#include "download/progresscount.h"
#include "download/replayend.h"
#include "download/savefolder.h"
#include "download/taskjournal.h"
#include "download/verdict.h"
#include "util/fileutil.h"
#include "util/frontend.h"
#include "util/httprequest.h"
#include "util/text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace download {

namespace {

namespace fs = std::filesystem;

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out.good();
}

// A playlist and the AES-128 keys its segments need, fetched beside the window's thread, which
// keeps running its events meanwhile.
struct FetchedPlaylist {
  Playlist playlist;
  std::vector<std::string> keys;  // by index of playlist.keys: 16 bytes each
  std::string keyProblem;         // why a key is missing; empty when all are there
};

FetchedPlaylist fetchPlaylist(util::Frontend& frontend, const std::string& address) {
  std::future<FetchedPlaylist> reading = std::async(std::launch::async, [address] {
    FetchedPlaylist fetched{readPlaylist(address), {}, {}};
    if (fetched.playlist.code != 0) return fetched;
    // Each key once, however many segments use it.
    for (const PlaylistKey& key : fetched.playlist.keys) {
      std::string status;
      std::string bytes;
      util::httpRequest(key.address, {.statusOut = &status, .bodyBytesOut = &bytes});
      if (status.rfind("200", 0) != 0) {
        fetched.keyProblem = "密钥无法获取：" + key.address + "（" + status + "）";
        break;
      }
      if (bytes.size() != 16) {
        fetched.keyProblem = "密钥不是 16 字节：" + key.address;
        break;
      }
      fetched.keys.push_back(bytes);
    }
    return fetched;
  });
  while (reading.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) frontend.pumpEvents();
  return reading.get();
}

// data decrypted with AES-128-CBC and PKCS#7 padding; nullopt when it does not decrypt.
std::optional<std::string> decryptAes128(const std::string& data, const std::string& key, const std::string& iv) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context || data.size() > static_cast<std::size_t>(INT32_MAX) ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1)
    return std::nullopt;
  std::string plain(data.size() + 16, '\0');
  int written = 0;
  int last = 0;
  if (EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &last) != 1)
    return std::nullopt;
  plain.resize(static_cast<std::size_t>(written + last));
  return plain;
}

// A concat list line. The tools resolve it against the list's own folder, Download/.
std::string concatLine(const std::string& relative) { return "file '" + relative + "'\r\n"; }

// A number as every tool reads it, whatever the locale.
std::string plainNumber(double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6).ptr;
  return std::string(text, end);
}

// The file name of an aria2c line "Download complete: Download/TASK/NAME"; empty for other lines.
std::string_view completedFile(std::string_view line) {
  constexpr std::string_view mark = "Download complete: ";
  const std::size_t at = line.find(mark);
  if (at == std::string_view::npos) return {};
  std::string_view path = line.substr(at + mark.size());
  while (!path.empty() && (path.back() == '\r' || path.back() == ' ')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The stream parameters that a copy join needs to be equal in every part: each stream's kind,
// codec, picture size and sample rate and channels, as ffprobe reads them.
std::string streamParameters(const std::string& runDir, const std::string& file, util::Frontend& frontend) {
  std::string out;
  const auto status = runCommand({ffprobePath(runDir), "-v", "error", "-show_entries",
                                  "stream=codec_type,codec_name,width,height,sample_rate,channels", "-of", "csv=p=0",
                                  file},
                                 [&out](std::string_view piece) { out.append(piece); }, &frontend, OnStop::RunToEnd);
  return status && *status == 0 ? out : std::string();
}

// The rows of a comma-separated text, each split at its commas.
std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string_view line : util::textLines(text)) {
    if (line.empty()) continue;
    std::vector<std::string>& cells = rows.emplace_back();
    for (std::size_t c = 0;;) {
      const std::size_t comma = line.find(',', c);
      cells.emplace_back(line.substr(c, comma - c));
      if (comma == std::string::npos) break;
      c = comma + 1;
    }
  }
  return rows;
}

// One file to fetch into Download/TASK/: a segment ("N.ts" for segment N) or an init section
// ("map-M.ts" for map M), whole or a byte range of its address.
struct Piece {
  std::string address;
  std::optional<ByteRange> range;
  std::string name;
};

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
      : frontend_(frontend), task_(task), choices_(choices), playlist_(std::move(fetched.playlist)),
        keys_(std::move(fetched.keys)), id_(task.id()), download_(frontend.runDir() + "/Download/") {
    for (std::size_t i = 0; i < playlist_.segments.size(); ++i)
      pieces_.push_back({playlist_.segments[i], playlist_.ranges[i], std::to_string(i + 1) + ".ts"});
    for (std::size_t m = 0; m < playlist_.maps.size(); ++m)
      pieces_.push_back({playlist_.maps[m].address, playlist_.maps[m].range, "map-" + std::to_string(m + 1) + ".ts"});
    done_.assign(pieces_.size(), false);
  }
  ~SegmentedDownload() {
    closeStream();
    finishLive();
  }

  ReplayOutcome run();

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
  void markDone(std::string_view name);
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
  // The bytes segment i adds to its part's stream: the init section where one starts (lastMap is
  // the one already in the stream), then the segment, decrypted; nullopt when it cannot be read.
  std::optional<std::string> streamBytes(int i, int& lastMap);
  std::optional<std::string> readPiece(std::size_t piece, int key, const std::string& iv);
  // The ffmpeg that copies part k's stream from its pipe into the part's MP4.
  void startLive(int k);
  bool writeLive(const std::string& bytes);
  void finishLive();
  void drainLive();
  // Each part's stream written to Download/TASK-K.stream from the segments on disk.
  bool writeStreams();
  void closeStream();
  void removeJoinFiles();
  std::string partOutput(int k) const {
    return partCount() == 1 ? "Download/" + id_ + ".mp4" : "Download/" + id_ + "-" + std::to_string(k) + ".mp4";
  }
  // Fetches the pieces of wanted: aria2c those it can take whole (continuing those it began),
  // parallel range requests the others; nullopt when aria2c's list could not be written.
  std::optional<ToolEnd> fetch(const std::vector<std::size_t>& wanted);
  void drainRanges();
  // The joined replay in Download/TASK.mp4, or why there is none.
  Verdict join();
  ToolEnd runFfmpeg(const std::vector<std::string>& arguments);
  // Removes what the join made and marks the row failed; whether segments are left for the next press.
  bool discardJoin();
  ReplayOutcome fail(const std::string& reason);
  // The end of a download that the user or a signal stopped: the segments that came stay.
  ReplayOutcome stopped();
  ReplayOutcome save(const Verdict& verdict);

  util::Frontend& frontend_;
  RunningReplay& task_;
  const ReplayChoices& choices_;
  Playlist playlist_;
  std::vector<std::string> keys_;
  std::string id_;
  std::string download_;
  std::vector<Piece> pieces_;  // the segments in order, then the maps
  std::vector<bool> done_;
  long long doneBytes_ = 0;  // the sizes of the pieces done
  bool figuresStarted_ = false;
  std::chrono::steady_clock::time_point startedAt_{};
  long long startBytes_ = 0;
  int startDone_ = 0;
  int appended_ = 0;  // segments 0 to appended_ - 1 are in their part's stream
  std::FILE* stream_ = nullptr;
  int streamMap_ = -1;
  // The copy of the part being appended, fed through its pipe.
  std::unique_ptr<ChildProcess> live_;
  int liveFd_ = -1;
  int livePart_ = 0;
  bool liveBroken_ = false;
  std::optional<ToolEnd> liveTool_;
  std::map<int, ToolEnd> liveEnds_;  // by part: how its copy ended
  std::optional<Failure> streamBroken_;
  std::string streamProblem_;
  MediaWanted wanted_;
  // What the first part's stream holds, read while the later segments arrive.
  std::future<MediaProbe> firstProbe_;
  // Ranges fetched by the worker threads, waiting to be marked done on this thread.
  std::mutex rangesLock_;
  std::vector<std::size_t> rangesDone_;
  // A range could not be written for the full disk.
  std::atomic<bool> rangesDiskFull_{false};
  // A signal ended one of the join's ffmpeg runs.
  bool joinSignalled_ = false;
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

void SegmentedDownload::markDone(std::string_view name) {
  if (name.empty()) return;
  for (std::size_t piece = 0; piece < pieces_.size(); ++piece)
    if (pieces_[piece].name == name) return markDone(piece, true);
}

void SegmentedDownload::closeStream() {
  if (stream_) std::fclose(stream_);
  stream_ = nullptr;
}

void SegmentedDownload::removeJoinFiles() {
  closeStream();
  finishLive();
  for (int k = 1; k <= partCount(); ++k) {
    deleteFile(partFile(k, ".stream"));
    deleteFile(partFile(k, ".fifo"));
  }
  deleteFile(download_ + id_ + "-probe.stream");
  appended_ = total();  // nothing more is appended
}

std::optional<std::string> SegmentedDownload::readPiece(std::size_t piece, int key, const std::string& iv) {
  std::ifstream in(pieceFile(piece), std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  if (key < 0) return data;
  std::optional<std::string> plain = decryptAes128(data, keys_[key], iv);
  if (!plain) streamProblem_ = "分段无法解密：" + pieces_[piece].address;
  return plain;
}

std::optional<std::string> SegmentedDownload::streamBytes(int i, int& lastMap) {
  std::string bytes;
  const int map = playlist_.mapOf[i];
  // The init section once before the part's segments, and again where another one takes over.
  if (map >= 0 && map != lastMap) {
    const auto init = readPiece(total() + map, -1, {});
    if (!init) return std::nullopt;
    bytes = *init;
    lastMap = map;
  }
  const int key = playlist_.keyOf[i];
  const auto segment = readPiece(i, key, key >= 0 ? segmentIv(playlist_, i) : std::string());
  if (!segment) return std::nullopt;
  return bytes.empty() ? *segment : bytes + *segment;
}

void SegmentedDownload::startLive(int k) {
  finishLive();
  livePart_ = k;
  const std::string fifo = partFile(k, ".fifo");
  deleteFile(fifo);
  // Held open for reading too: a write never meets a pipe without reader, and never blocks.
  if (::mkfifo(fifo.c_str(), 0600) != 0 || (liveFd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
    liveBroken_ = true;
    return;
  }
  live_ = std::make_unique<ChildProcess>();
  liveTool_.emplace("ffmpeg");
  if (!live_->start({"Bin/ffmpeg", "-y", "-nostdin", "-v", "error", "-nostats", "-i", "Download/" + id_ + "-" +
                     std::to_string(k) + ".fifo", "-c", "copy", partOutput(k)})) {
    liveBroken_ = true;
    finishLive();
  }
}

void SegmentedDownload::drainLive() {
  std::string out;
  while (live_ && live_->read(out, std::chrono::milliseconds(0)) == ChildProcess::Read::Output) {
    liveTool_->feed(out);
    out.clear();
  }
}

bool SegmentedDownload::writeLive(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(liveFd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    // The pipe is full: ffmpeg takes it away, unless it has ended.
    drainLive();
    if (live_->exited()) return false;
    pollfd wait{liveFd_, POLLOUT, 0};
    ::poll(&wait, 1, 20);
  }
  return true;
}

void SegmentedDownload::finishLive() {
  // A pipe closed before ffmpeg has read all of it (or opened it at all) would lose its bytes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int waiting = 0;
  while (live_ && liveFd_ >= 0 && ::ioctl(liveFd_, FIONREAD, &waiting) == 0 && waiting > 0 && !live_->exited() &&
         std::chrono::steady_clock::now() < deadline) {
    drainLive();
    ::usleep(2000);
  }
  if (liveFd_ >= 0) ::close(liveFd_);
  liveFd_ = -1;
  if (!live_) return;
  // The end of the pipe ends the stream; ffmpeg writes the MP4's index and ends.
  std::string out;
  while (!live_->exited() && std::chrono::steady_clock::now() < deadline) {
    if (live_->read(out, std::chrono::milliseconds(10)) == ChildProcess::Read::Output) liveTool_->feed(out);
    out.clear();
  }
  drainLive();
  liveTool_->setExit(live_->exited() ? live_->exitCode() : std::nullopt);
  if (!liveTool_->endedAsItShould()) liveBroken_ = true;
  liveEnds_.insert_or_assign(livePart_, *liveTool_);
  live_.reset();
  deleteFile(partFile(livePart_, ".fifo"));
}

void SegmentedDownload::advance() {
  while (appended_ < total() && done_[appended_]) {
    const int i = appended_;
    const int map = playlist_.mapOf[i];
    if (map >= 0 && !done_[total() + map]) return;
    const int k = partOf(i);
    if (!liveBroken_ && k != livePart_) {
      startLive(k);
      streamMap_ = -1;
    }
    const std::optional<std::string> bytes = streamBytes(i, streamMap_);
    if (!bytes) {
      streamBroken_ = Failure::Unreadable;
      removeJoinFiles();
      return;
    }
    if (!liveBroken_ && !writeLive(*bytes)) {
      liveBroken_ = true;
      finishLive();
    }
    appended_ = i + 1;
    if (i == 0) {
      // What the first segment holds, read while the others arrive.
      const std::string runDir = frontend_.runDir();
      const std::string probe = download_ + id_ + "-probe.stream";
      if (writeText(probe, *bytes))
        firstProbe_ = std::async(std::launch::async, [runDir, probe] { return probeMedia(runDir, probe); });
    }
  }
  // With the last segment in its stream, the copy ends at once, while aria2c is still winding down.
  if (appended_ == total()) finishLive();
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
    const std::optional<std::string> bytes = streamBytes(i, streamMap_);
    if (!bytes || std::fwrite(bytes->data(), 1, bytes->size(), stream_) != bytes->size()) {
      if (bytes) streamBroken_ = errno == ENOSPC || diskNearlyFull(download_) ? Failure::DiskFull : Failure::Unreadable;
      else streamBroken_ = Failure::Unreadable;
      closeStream();
      return false;
    }
  }
  const bool flushed = !stream_ || std::fflush(stream_) == 0;
  if (!flushed) streamBroken_ = Failure::DiskFull;
  closeStream();
  return flushed;
}

void SegmentedDownload::drainRanges() {
  std::vector<std::size_t> done;
  {
    std::lock_guard lock(rangesLock_);
    done.swap(rangesDone_);
  }
  for (const std::size_t piece : done) markDone(piece);
}

std::optional<ToolEnd> SegmentedDownload::fetch(const std::vector<std::size_t>& wanted) {
  std::vector<Aria2cEntry> whole;
  std::vector<std::size_t> ranges;
  for (const std::size_t piece : wanted) {
    if (pieces_[piece].range) {
      ranges.push_back(piece);
      continue;
    }
    whole.push_back({pieces_[piece].address, "Download/" + id_, pieces_[piece].name});
  }
  const std::string listPath = download_ + id_ + "a.txt";
  if (!whole.empty() && !writeText(listPath, aria2cList(whole))) return std::nullopt;

  // Byte ranges, choices.threadCount at a time; each lands under a passing name first.
  std::atomic<std::size_t> next = 0;
  std::vector<std::jthread> workers;
  const std::size_t threads = std::min<std::size_t>(ranges.size(), std::max(1, choices_.threadCount));
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back([this, &next, &ranges] {
      for (std::size_t at = next++; at < ranges.size(); at = next++) {
        const Piece& piece = pieces_[ranges[at]];
        const ByteRange range = *piece.range;
        std::string status;
        std::string body;
        util::httpRequest(piece.address,
                          {.headers = "Range: bytes=" + std::to_string(range.offset) + "-" +
                                      std::to_string(range.offset + range.length - 1),
                           .statusOut = &status,
                           .bodyBytesOut = &body});
        // A server that ignores the range sends the whole file.
        if (status.rfind("200", 0) == 0 && body.size() >= static_cast<std::size_t>(range.offset + range.length))
          body = body.substr(static_cast<std::size_t>(range.offset), static_cast<std::size_t>(range.length));
        else if (status.rfind("206", 0) != 0 || body.size() != static_cast<std::size_t>(range.length))
          continue;
        const std::string file = pieceFile(ranges[at]);
        deleteFile(file);  // an empty one left by an earlier try
        if (!writeText(file + ".part", body) || !renamePath(file + ".part", file)) {
          // A range the disk had no room for came all the same: the full disk is what is said.
          if (errno == ENOSPC || diskNearlyFull(download_)) rangesDiskFull_ = true;
          deleteFile(file + ".part");
          continue;
        }
        std::lock_guard lock(rangesLock_);
        rangesDone_.push_back(ranges[at]);
      }
    });

  ToolEnd tool("aria2c");
  if (whole.empty()) {
    tool.setExit(0);
  } else {
    std::string carry;
    // Each segment is written once from its start to its end, so no space is set aside for it first
    // and no write cache holds it back; of aria2c's output only its lines are read (a file complete,
    // a full disk), not the readout it repeats every second.
    const auto status = runCommand(
        aria2cCommand(choices_.threadCount, "Download/" + id_ + "a.txt",
                      {"--file-allocation=none", "--disk-cache=0", "--summary-interval=0", "--show-console-readout=false"}),
        [&](std::string_view piece) {
          tool.feed(piece);
          carry.append(piece);
          for (std::size_t end = carry.find('\n'); end != std::string::npos; end = carry.find('\n')) {
            markDone(completedFile(std::string_view(carry).substr(0, end)));
            carry.erase(0, end + 1);
          }
          drainRanges();
        },
        &frontend_);
    tool.setExit(status);
  }
  for (std::jthread& worker : workers) {
    while (worker.joinable() && next < ranges.size() + threads) {
      drainRanges();
      frontend_.pumpFor(std::chrono::milliseconds(5));
    }
    worker.join();
  }
  drainRanges();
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
                                   if (!text.empty()) task_.setProgress(text);
                                 },
                                 &frontend_);
  tool.setExit(status);
  if (tool.signalled()) joinSignalled_ = true;
  return tool;
}

Verdict SegmentedDownload::join() {
  finishLive();
  const std::string output = "Download/" + id_ + ".mp4";
  // A tool that failed on the way is the whole join's verdict.
  const auto failedRun = [](const ToolEnd& tool) {
    Verdict broken;
    broken.failure = tool.reportedDiskFull() ? Failure::DiskFull : Failure::ToolExit;
    broken.tool = tool.name();
    broken.exitStatus = tool.exitStatus().value_or(-1);
    return broken;
  };
  std::vector<int> joined;  // the parts that hold segments
  for (int k = 1; k <= partCount(); ++k)
    if (playlist_.parts[k - 1] > (k == 1 ? 0 : playlist_.parts[k - 2])) joined.push_back(k);
  // Each part's stream became an MP4 by a copy of its packets while it arrived; if that failed, the
  // copy is made again from the stream written out of the segments.
  bool streamsWritten = false;
  const auto remux = [&](int k, const std::string& to) {
    const auto live = liveEnds_.find(k);
    if (!liveBroken_ && live != liveEnds_.end()) return live->second;
    if (live != liveEnds_.end() && live->second.reportedDiskFull()) return live->second;
    if (!streamsWritten && !(streamsWritten = writeStreams())) {
      ToolEnd failed("ffmpeg");
      failed.feed(streamBroken_ == Failure::DiskFull ? "No space left on device" : "");
      return failed;
    }
    return runFfmpeg({"-i", "Download/" + id_ + "-" + std::to_string(k) + ".stream", "-c", "copy", to});
  };
  if (partCount() == 1) {
    const ToolEnd tool = remux(1, output);
    return judgeMedia(frontend_.runDir(), output, wanted_, tool, &frontend_);
  }
  // Each part lasts as long as the playlist says its segments do: its audio and video rarely end
  // together, and the next part starts where the source's own timeline goes on.
  std::string allParts;
  std::vector<std::string> parameters;
  for (const int k : joined) {
    const std::string part = id_ + "-" + std::to_string(k) + ".mp4";
    const ToolEnd tool = remux(k, partOutput(k));
    if (!tool.endedAsItShould()) return failedRun(tool);
    allParts += concatLine(part);
    double seconds = 0;
    for (int i = (k == 1 ? 0 : playlist_.parts[k - 2]); i < playlist_.parts[k - 1]; ++i) seconds += playlist_.durations[i];
    if (seconds > 0) allParts += "duration " + plainNumber(seconds) + "\r\n";
    parameters.push_back(streamParameters(frontend_.runDir(), "Download/" + part, frontend_));
  }
  bool same = true;
  for (const std::string& p : parameters) same = same && p == parameters.front() && !p.empty();
  ToolEnd tool("ffmpeg");
  if (same) {
    writeText(download_ + id_ + "-all.txt", allParts);
    tool = runFfmpeg({"-f", "concat", "-safe", "0", "-i", "Download/" + id_ + "-all.txt", "-c", "copy", output});
    deleteFile(download_ + id_ + "-all.txt");
  } else {
    // Parts whose codecs, picture size or sample rate differ play in step only when encoded anew:
    // to the first part's picture size and sample rate.
    const MediaProbe first = probeMedia(frontend_.runDir(), "Download/" + id_ + "-" + std::to_string(joined.front()) + ".mp4", &frontend_);
    std::vector<std::string> argv;
    std::string graph;
    std::string size;
    std::string rate;
    // ffprobe's rows: codec name, kind, then width and height (video) or sample rate and channels.
    for (const std::vector<std::string>& row : csvRows(parameters.front())) {
      if (row.size() >= 4 && row[1] == "video" && size.empty()) size = row[2] + ":" + row[3];
      if (row.size() >= 3 && row[1] == "audio" && rate.empty()) rate = row[2];
    }
    const bool video = first.video && !size.empty();
    const bool audio = first.audio && !rate.empty();
    for (std::size_t j = 0; j < joined.size(); ++j) {
      argv.insert(argv.end(), {"-i", "Download/" + id_ + "-" + std::to_string(joined[j]) + ".mp4"});
      const std::string n = std::to_string(j);
      if (video) graph += "[" + n + ":v:0]scale=" + size + ",setsar=1[v" + n + "];";
      if (audio) graph += "[" + n + ":a:0]aresample=" + rate + "[a" + n + "];";
    }
    for (std::size_t j = 0; j < joined.size(); ++j)
      graph += (video ? "[v" + std::to_string(j) + "]" : "") + (audio ? "[a" + std::to_string(j) + "]" : "");
    graph += "concat=n=" + std::to_string(joined.size()) + ":v=" + (video ? "1" : "0") + ":a=" + (audio ? "1" : "0") +
             (video ? "[v]" : "") + (audio ? "[a]" : "");
    argv.insert(argv.end(), {"-filter_complex", graph});
    if (video) argv.insert(argv.end(), {"-map", "[v]", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20"});
    if (audio) argv.insert(argv.end(), {"-map", "[a]", "-c:a", "aac", "-b:a", "160k"});
    argv.push_back(output);
    tool = runFfmpeg(argv);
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
  task_.setState(util::TaskState::Failed);
  std::error_code ec;
  return fs::is_directory(download_ + id_, ec) && !fs::is_empty(download_ + id_, ec);
}

ReplayOutcome SegmentedDownload::fail(const std::string& reason) {
  const bool kept = discardJoin();
  frontend_.setStatusText("下载失败（" + reason + "），" +
                          (kept ? "已下载的分段留在：" + download_ + id_ : "没有保存文件：" + task_.title()));
  return ReplayOutcome::Failed;
}

ReplayOutcome SegmentedDownload::stopped() {
  int arrived = 0;
  for (int i = 0; i < total(); ++i) arrived += onDisk(static_cast<std::size_t>(i)) ? 1 : 0;
  const bool kept = discardJoin();
  frontend_.setStatusText(kept ? "已停止，已下载的分段留在：" + download_ + id_ + "（" + std::to_string(arrived) + " / " +
                                     std::to_string(total()) + "）"
                               : "已停止，没有保存文件：" + task_.title());
  return ReplayOutcome::Stopped;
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
  return saveReplay(frontend_, task_, download_ + id_ + ".mp4", choices_.saveDir, ReplayMode::Repair);
}

ReplayOutcome SegmentedDownload::run() {
  frontend_.setStatusText("M3U8解析成功，分段总数:" + std::to_string(total()));
  if (total() == 0) return fail("没有分段");
  util::ensureDirectory(download_ + id_);
  task_.setState(util::TaskState::Downloading);
  // Pieces kept from an earlier try count as done and join at once; only the others are fetched.
  std::vector<std::size_t> wanted = missing();
  for (std::size_t piece = 0; piece < pieces_.size(); ++piece) markDone(piece);
  showProgress();
  frontend_.setStatusText("Fetchora正在拼命下载中...");
  std::optional<ToolEnd> fetched;
  // A piece that did not arrive is asked for once more, on the same list.
  for (int round = 0; round < 2 && !wanted.empty(); ++round) {
    fetched = fetch(wanted);
    if (!fetched) {
      frontend_.showMessage(util::Frontend::MessageKind::Warning, "写入错误", "写索引文件失败,请检查磁盘空间是否足够！");
      deleteFile(download_ + id_ + "a.txt");
      removeJoinFiles();
      // Back in the queue, so that the next press tries it again.
      task_.setState(util::TaskState::Preparing);
      return ReplayOutcome::Stopped;
    }
    // The program is closing and the tool goes on: its files stay where they are.
    if (frontend_.closing()) return ReplayOutcome::Stopped;
    if (frontend_.stopAsked() || fetched->signalled()) return stopped();
    // A finished piece whose line was missed joins now.
    for (std::size_t piece = 0; piece < pieces_.size(); ++piece) markDone(piece);
    wanted = missing();
    if (fetched->reportedDiskFull() || rangesDiskFull_) break;
  }
  deleteFile(download_ + id_ + "a.txt");
  if ((fetched && fetched->reportedDiskFull()) || rangesDiskFull_ || streamBroken_ == Failure::DiskFull)
    return fail(Verdict{Failure::DiskFull}.reason());
  if (!wanted.empty())
    return fail("分段未能下载（" + std::to_string(wanted.size()) + " / " + std::to_string(pieces_.size()) + "）：" +
                pieces_[wanted.front()].address);
  if (fetched && !fetched->endedAsItShould())
    return fail(Verdict{Failure::ToolExit, "aria2c", fetched->exitStatus().value_or(-1)}.reason());
  if (streamBroken_) return fail(streamProblem_.empty() ? Verdict{*streamBroken_}.reason() : streamProblem_);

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
  if (frontend_.closing()) return ReplayOutcome::Stopped;
  // A join the user or a signal cut off is no fault of the segments, which stay.
  if (!verdict.saved() && (frontend_.stopAsked() || joinSignalled_)) return stopped();
  return save(verdict);
}

}  // namespace

ReplayOutcome downloadSegmented(util::Frontend& frontend, RunningReplay& task, const ReplayChoices& choices) {
  FetchedPlaylist fetched = fetchPlaylist(frontend, task.streamAddress());
  const int code = fetched.playlist.code != 0 ? fetched.playlist.code : fetched.keyProblem.empty() ? 0 : 4;
  if (code != 0) {
    frontend.setStatusText("M3U8解析出错，错误代码:" + std::to_string(code) +
                           (fetched.keyProblem.empty() ? std::string() : "，" + fetched.keyProblem));
    task.setState(util::TaskState::Unreadable);
    return ReplayOutcome::Stopped;
  }
  expectPlaylist(frontend.runDir(), task.id(), fetched.playlist);
  return SegmentedDownload(frontend, task, choices, std::move(fetched)).run();
}

}  // namespace download
