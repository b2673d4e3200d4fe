#include "download/segmentfetch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "download/aria2clist.h"
#include "download/processrunner.h"
#include "util/fileutil.h"
#include "util/frontend.h"
#include "util/httprequest.h"

namespace download {

namespace {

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

}  // namespace

PieceFetcher::PieceFetcher(util::Frontend& frontend, const std::vector<Piece>& pieces, std::string downloadDir,
                           std::string id, int threadCount)
    : frontend_(frontend), pieces_(pieces), downloadDir_(std::move(downloadDir)), id_(std::move(id)),
      threadCount_(threadCount) {}

std::optional<PieceFetcher::Round> PieceFetcher::fetch(const std::vector<std::size_t>& wanted, const Arrived& arrived) {
  std::vector<Aria2cEntry> whole;
  std::vector<std::size_t> ranges;
  for (const std::size_t piece : wanted) {
    if (pieces_[piece].range) {
      ranges.push_back(piece);
      continue;
    }
    whole.push_back({pieces_[piece].address, "Download/" + id_, pieces_[piece].name});
  }
  if (!whole.empty() && !util::writeWholeFile(downloadDir_ + id_ + "a.txt", aria2cList(whole))) return std::nullopt;

  std::atomic<std::size_t> next = 0;
  std::vector<std::jthread> workers;
  const std::size_t threads = std::min<std::size_t>(ranges.size(), std::max(1, threadCount_));
  for (std::size_t t = 0; t < threads; ++t) workers.emplace_back([this, &next, &ranges] { fetchRanges(ranges, next); });

  Round round;
  if (!whole.empty()) round.aria2c = runAria2c(arrived);
  // Each worker takes one number past the last range as it ends.
  for (std::jthread& worker : workers) {
    while (worker.joinable() && next < ranges.size() + threads) {
      drainRanges(arrived);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    worker.join();
  }
  drainRanges(arrived);
  return round;
}

void PieceFetcher::fetchRanges(const std::vector<std::size_t>& ranges, std::atomic<std::size_t>& next) {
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
    if (!util::writeWholeFile(file + ".part", body) || !renamePath(file + ".part", file)) {
      // A range the disk had no room for came all the same: the full disk is what is said.
      if (errno == ENOSPC || diskNearlyFull(downloadDir_)) rangesDiskFull_ = true;
      deleteFile(file + ".part");
      continue;
    }
    std::lock_guard lock(rangesLock_);
    rangesDone_.push_back(ranges[at]);
  }
}

ToolEnd PieceFetcher::runAria2c(const Arrived& arrived) {
  ToolEnd tool("aria2c");
  std::string carry;
  // Each segment is written once from its start to its end, so no space is set aside for it first
  // and no write cache holds it back; of aria2c's output only its lines are read (a file complete,
  // a full disk), not the readout it repeats every second.
  const auto status = runCommand(
      aria2cCommand(threadCount_, "Download/" + id_ + "a.txt",
                    {"--file-allocation=none", "--disk-cache=0", "--summary-interval=0", "--show-console-readout=false"}),
      [&](std::string_view piece) {
        tool.feed(piece);
        carry.append(piece);
        for (std::size_t end = carry.find('\n'); end != std::string::npos; end = carry.find('\n')) {
          const std::string_view name = completedFile(std::string_view(carry).substr(0, end));
          for (std::size_t p = 0; !name.empty() && p < pieces_.size(); ++p)
            if (pieces_[p].name == name) {
              arrived(p, true);
              break;
            }
          carry.erase(0, end + 1);
        }
        drainRanges(arrived);
      },
      &frontend_);
  tool.setExit(status);
  return tool;
}

void PieceFetcher::drainRanges(const Arrived& arrived) {
  std::vector<std::size_t> done;
  {
    std::lock_guard lock(rangesLock_);
    done.swap(rangesDone_);
  }
  for (const std::size_t piece : done) arrived(piece, false);
}

}  // namespace download
