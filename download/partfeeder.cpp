#include "download/partfeeder.h"

#include <cerrno>
#include <chrono>

#include "download/processrunner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace download {

void PartFeeder::start(int k) {
  finish();
  part_ = k;
  const std::string pipe = fifo(k);
  deleteFile(pipe);
  // Held open for reading too: a write never meets a pipe without reader, and never blocks.
  if (::mkfifo(pipe.c_str(), 0600) != 0 || (fd_ = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
    broken_ = true;
    return;
  }
  live_ = std::make_unique<ChildProcess>();
  tool_.emplace("ffmpeg");
  if (!live_->start({"Bin/ffmpeg", "-y", "-nostdin", "-v", "error", "-nostats", "-i", "Download/" + id_ + "-" +
                     std::to_string(k) + ".fifo", "-c", "copy", output_(k)})) {
    broken_ = true;
    finish();
  }
}

void PartFeeder::write(const std::string& bytes) {
  if (broken_) return;
  if (!writeAll(bytes)) {
    broken_ = true;
    finish();
  }
}

void PartFeeder::drain() {
  std::string out;
  while (live_ && live_->read(out, std::chrono::milliseconds(0)) == ChildProcess::Read::Output) {
    tool_->feed(out);
    out.clear();
  }
}

bool PartFeeder::writeAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    // The pipe is full: ffmpeg takes it away, unless it has ended.
    drain();
    if (live_->exited()) return false;
    pollfd wait{fd_, POLLOUT, 0};
    ::poll(&wait, 1, 20);
  }
  return true;
}

void PartFeeder::finish() {
  // A pipe closed before ffmpeg has read all of it (or opened it at all) would lose its bytes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int waiting = 0;
  while (live_ && fd_ >= 0 && ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0 && !live_->exited() &&
         std::chrono::steady_clock::now() < deadline) {
    drain();
    ::usleep(2000);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!live_) return;
  // The end of the pipe ends the stream; ffmpeg writes the MP4's index and ends.
  std::string out;
  while (!live_->exited() && std::chrono::steady_clock::now() < deadline) {
    if (live_->read(out, std::chrono::milliseconds(10)) == ChildProcess::Read::Output) tool_->feed(out);
    out.clear();
  }
  drain();
  tool_->setExit(live_->exited() ? live_->exitCode() : std::nullopt);
  if (!tool_->endedAsItShould()) broken_ = true;
  ends_.insert_or_assign(part_, *tool_);
  live_.reset();
  deleteFile(fifo(part_));
}

}  // namespace download
