#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/playlist.h"
#include "download/verdict.h"

namespace util {
class Frontend;
}

namespace download {

// One file to fetch into Download/TASK/: a segment ("N.ts" for segment N) or an init section
// ("map-M.ts" for map M), whole or a byte range of its address.
struct Piece {
  std::string address;
  std::optional<ByteRange> range;
  std::string name;
};

// The fetching of a repair-mode download: aria2c takes the pieces it can fetch whole from an input
// list, Download/TASKa.txt (continuing those an earlier try began), while threadCount threads ask
// for the byte ranges of the others, each landing under a passing name first.
class PieceFetcher {
public:
  // A piece on disk, told on the fetching thread: reported when aria2c said it is complete (its
  // control file may still be there), not when a range request wrote it.
  using Arrived = std::function<void(std::size_t piece, bool reported)>;

  // downloadDir: the run directory's Download/ with its slash; id: the task's.
  PieceFetcher(util::Frontend& frontend, const std::vector<Piece>& pieces, std::string downloadDir, std::string id,
               int threadCount);

  // How one round of fetching ended.
  struct Round {
    std::optional<ToolEnd> aria2c;  // how aria2c ended; none when no piece was for it
  };
  // Fetches the pieces of wanted; nullopt when aria2c's list could not be written.
  std::optional<Round> fetch(const std::vector<std::size_t>& wanted, const Arrived& arrived);
  // A range could not be written for the full disk.
  bool diskFull() const { return rangesDiskFull_; }

private:
  std::string pieceFile(std::size_t piece) const { return downloadDir_ + id_ + "/" + pieces_[piece].name; }
  // The ranges of pieces ranges[next...], taken one at a time by each worker thread.
  void fetchRanges(const std::vector<std::size_t>& ranges, std::atomic<std::size_t>& next);
  ToolEnd runAria2c(const Arrived& arrived);
  // Tells the ranges the workers wrote, on the fetching thread.
  void drainRanges(const Arrived& arrived);

  util::Frontend& frontend_;
  const std::vector<Piece>& pieces_;
  std::string downloadDir_;
  std::string id_;
  int threadCount_;
  std::mutex rangesLock_;
  std::vector<std::size_t> rangesDone_;
  std::atomic<bool> rangesDiskFull_{false};
};

}  // namespace download
