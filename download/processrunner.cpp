#include "download/processrunner.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "download/childprocess.h"
#include "util/frontend.h"

namespace download {

namespace {

// rename() that never replaces what is already there (a file, or a folder that happens to be empty).
// File systems without the kernel's no-replace rename (NFS, SMB, many FUSE ones) get a hard link and
// an unlink, which refuse a taken name just as well, or, where even links are missing, a test for
// the name followed by a plain rename.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0 ? 0 : -1;
  if (errno == EEXIST || errno == EXDEV || errno == ENOENT) return -1;
  struct stat taken;
  if (::lstat(to.c_str(), &taken) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// A copy of a file on another file system, under a fresh hidden name in the destination's folder;
// empty when it could not be made.
std::string copyBeside(const std::string& from, const std::string& destination) {
  const std::size_t slash = destination.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : destination.substr(0, slash);
  const std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
  std::string partial = folder + "/." + name.substr(0, 200) + ".XXXXXX";
  const int fd = ::mkstemp(partial.data());
  if (fd < 0) return {};
  ::close(fd);
  std::error_code ec;
  std::filesystem::copy_file(from, partial, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    ::unlink(partial.c_str());
    return {};
  }
  return partial;
}

}  // namespace

std::optional<int> runCommand(const std::vector<std::string>& argv, const OutputHandler& handler,
                              util::Frontend* frontend, OnStop onStop) {
  ChildProcess child;
  if (!child.start(argv)) return std::nullopt;
  // With a frontend a short poll notices a closing program or a stop soon.
  const auto timeout = frontend ? std::chrono::milliseconds(15) : std::chrono::milliseconds(200);
  std::string piece;
  bool interrupted = onStop == OnStop::RunToEnd;
  for (;;) {
    if (frontend && !interrupted && frontend->stopAsked()) {
      ::kill(child.pid(), SIGINT);
      interrupted = true;
    }
    piece.clear();
    const ChildProcess::Read read = child.read(piece, timeout);
    if (read == ChildProcess::Read::Output) {
      if (handler) handler(piece);
    } else if (child.exited()) {
      // Whatever the child wrote just before it ended is still handed over.
      piece.clear();
      if (child.read(piece, std::chrono::milliseconds(0)) == ChildProcess::Read::Output && handler) handler(piece);
      break;
    } else if (read == ChildProcess::Read::Closed) {
      ::usleep(static_cast<useconds_t>(frontend ? 5000 : 20000));
    }
    if (frontend && frontend->closing()) return std::nullopt;
  }
  return child.exitCode();
}

std::string moveToFreeName(const std::string& source, const std::string& destination) {
  std::error_code ec;
  if (!std::filesystem::exists(source, ec)) return {};
  if (source == destination) return destination;
  const std::size_t dot = destination.rfind('.');
  const std::size_t slash = destination.rfind('/');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = hasExtension ? destination.substr(0, dot) : destination;
  const std::string extension = hasExtension ? destination.substr(dot) : std::string();
  // What is renamed into place: the file itself, or its copy when the destination is on another
  // file system (the source goes once the copy has its name).
  std::string moving = source;
  std::string candidate = destination;
  for (int n = 0;;) {
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) {
      if (renameNoReplace(moving, candidate) == 0) {
        if (moving != source) deleteFile(source);
        return candidate;
      }
      if (errno == EXDEV && moving == source) {
        moving = copyBeside(source, candidate);
        if (moving.empty()) return source;
        continue;  // the same candidate again, now from the copy
      }
      if (errno != EEXIST) {
        if (moving != source) deleteFile(moving);
        return source;
      }
    }
    candidate = stem + " (" + std::to_string(++n) + ")" + extension;
  }
}

void deleteFile(const std::string& path) { ::unlink(path.c_str()); }

bool renamePath(const std::string& oldPath, const std::string& newPath) {
  return renameNoReplace(oldPath, newPath) == 0;
}

}  // namespace download
