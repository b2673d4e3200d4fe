#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "download/childprocess.h"
#include "download/verdict.h"

namespace download {

// The ffmpeg that copies the packets of one part's stream into the part's MP4 while the later
// segments still arrive, fed through a named pipe, Download/TASK-K.fifo. Once a copy has failed
// (or a pipe could not be made) the feeder is broken and takes nothing more: the join then makes
// each part's MP4 from a stream written out of the segments.
class PartFeeder {
public:
  // downloadDir: the run directory's Download/ with its slash; output(k): part k's MP4, relative to
  // the run directory.
  PartFeeder(std::string downloadDir, std::string id, std::function<std::string(int)> output)
      : downloadDir_(std::move(downloadDir)), id_(std::move(id)), output_(std::move(output)) {}
  ~PartFeeder() { finish(); }
  PartFeeder(const PartFeeder&) = delete;
  PartFeeder& operator=(const PartFeeder&) = delete;

  // Ends the copy running and starts part k's.
  void start(int k);
  // Passes bytes on to the running copy; a copy that does not take them all breaks the feeder.
  void write(const std::string& bytes);
  // Closes the pipe once ffmpeg has read what it holds, and waits (a minute at most) for the copy to
  // write its MP4's index and end.
  void finish();

  bool broken() const { return broken_; }
  // The part whose copy was started last; 0 before the first.
  int part() const { return part_; }
  // How each part's copy ended, by part.
  const std::map<int, ToolEnd>& ends() const { return ends_; }

private:
  std::string fifo(int k) const { return downloadDir_ + id_ + "-" + std::to_string(k) + ".fifo"; }
  bool writeAll(const std::string& bytes);
  void drain();

  std::string downloadDir_;
  std::string id_;
  std::function<std::string(int)> output_;
  std::unique_ptr<ChildProcess> live_;
  int fd_ = -1;
  int part_ = 0;
  bool broken_ = false;
  std::optional<ToolEnd> tool_;
  std::map<int, ToolEnd> ends_;
};

}  // namespace download
