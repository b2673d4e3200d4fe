#include "download/processrunner.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "download/childprocess.h"
#include "util/frontend.h"

namespace download {

namespace {

// rename() that never replaces what is already there (a file, or a folder that happens to be empty).
int renameNoReplace(const std::string& from, const std::string& to) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}

// Moves a file to a place on another file system: copied beside its destination, then renamed into
// place without replacing anything, then the source removed.
bool moveAcrossDevices(const std::string& from, const std::string& to) {
  std::error_code ec;
  const std::string partial = to + ".part";
  std::filesystem::copy_file(from, partial, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || renameNoReplace(partial, to) != 0) {
    std::filesystem::remove(partial, ec);
    return false;
  }
  std::filesystem::remove(from, ec);
  return true;
}

}  // namespace

std::optional<int> runCommand(const std::vector<std::string>& argv, const OutputHandler& handler,
                              util::Frontend* frontend) {
  ChildProcess child;
  if (!child.start(argv)) return std::nullopt;
  // With a frontend a short poll keeps the window answering and notices a closing program soon.
  const auto timeout = frontend ? std::chrono::milliseconds(15) : std::chrono::milliseconds(200);
  std::string piece;
  for (;;) {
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
    if (frontend) {
      frontend->pumpEvents();
      if (frontend->closing()) return std::nullopt;
    }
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
  std::string candidate = destination;
  for (int n = 1;; ++n) {
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) {
      if (renameNoReplace(source, candidate) == 0) return candidate;
      if (errno == EXDEV) return moveAcrossDevices(source, candidate) ? candidate : source;
      if (errno != EEXIST) return source;
    }
    candidate = stem + " (" + std::to_string(n) + ")" + extension;
  }
}

void deleteFile(const std::string& path) { ::unlink(path.c_str()); }

bool renamePath(const std::string& oldPath, const std::string& newPath) {
  return renameNoReplace(oldPath, newPath) == 0;
}

}  // namespace download
