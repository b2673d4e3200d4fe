#include "util/fileutil.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace util {

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

bool ensureDirectory(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return isDirectory(path);
}

bool pathExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

bool writeWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  return out.good();
}

std::string downloadFolder(const std::string& runDir) {
  const std::filesystem::path link = std::filesystem::path(runDir) / "Download";
  std::error_code ec;
  if (!std::filesystem::is_symlink(link, ec)) return link.string();
  const std::filesystem::path target = std::filesystem::canonical(link, ec);
  return ec ? link.string() : target.string();
}

std::string userPath(const std::string& runDir, const std::string& path) {
  const std::string hidden = runDir + "/Download";
  if (path.compare(0, hidden.size(), hidden) != 0 || (path.size() > hidden.size() && path[hidden.size()] != '/'))
    return path;
  return downloadFolder(runDir) + path.substr(hidden.size());
}

bool holdsData(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 0 && !ec;
}

FileText readFileAtMost(const std::string& path, std::size_t limit) {
  FileText result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    result.error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return result;
  }
  if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    result.error = EFBIG;
    return result;
  }
  // realloc moves a large block by remapping it, so a stream that runs to the limit costs the limit
  // once, not the sum of its doublings; a regular file comes in one block of its size.
  std::size_t capacity = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::malloc(capacity)), &std::free);
  std::size_t have = 0;
  while (buffer) {
    if (have == capacity) {
      if (capacity > limit) break;
      capacity = std::min(capacity * 2, limit + 1);
      char* grown = static_cast<char*>(std::realloc(buffer.get(), capacity));
      if (!grown) break;
      buffer.release();
      buffer.reset(grown);
    }
    const ssize_t n = ::read(fd, buffer.get() + have, capacity - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = errno;
      ::close(fd);
      return result;
    }
    if (n == 0) {
      ::close(fd);
      result.text.emplace(buffer.get(), have);
      return result;
    }
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  result.error = buffer ? EFBIG : ENOMEM;
  return result;
}

}  // namespace util
