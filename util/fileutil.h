#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace util {

// The most of a file named by the user that is read into memory (a saved page, a playlist, a JSON
// file): a larger file, or one that does not end (a device, a pipe that goes on), is refused.
inline constexpr std::size_t inputFileLimit = std::size_t{256} << 20;
inline constexpr const char* inputFileLimitText = "256 MiB";

struct FileText {
  std::optional<std::string> text;  // the whole file; empty when it could not be read
  int error = 0;                    // errno of the failure, EFBIG when the file is over the limit
};
// The whole text of path, at most limit bytes: a regular file of a larger size is refused before
// anything is read, anything else (a pipe, a device, a file that grows) once more than limit
// bytes have come.
FileText readFileAtMost(const std::string& path, std::size_t limit = inputFileLimit);

bool isDirectory(const std::string& path);
// Creates every missing directory along path; true when all exist afterwards.
bool ensureDirectory(const std::string& path);
bool pathExists(const std::string& path);
// bytes as the whole of path, replacing what it held; false when not all of them were written
// (errno then tells why, ENOSPC for a full disk).
bool writeWholeFile(const std::string& path, const std::string& bytes);
// A regular file (or a link to one) of at least one byte.
bool holdsData(const std::string& path);

// The run directory's download folder as the user knows it: where runDir/Download is a link (an
// installed program's, to ~/Downloads/Fetchora), the folder it points to; else runDir/Download.
std::string downloadFolder(const std::string& runDir);
// path with a leading runDir/Download put as downloadFolder(runDir) says, for the texts the user
// reads; any other path as it is.
std::string userPath(const std::string& runDir, const std::string& path);

}  // namespace util
