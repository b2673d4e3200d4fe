#pragma once

#include <string>

namespace util {

bool isDirectory(const std::string& path);
// Creates every missing directory along path; true when all exist afterwards.
bool ensureDirectory(const std::string& path);
bool pathExists(const std::string& path);
// A regular file (or a link to one) of at least one byte.
bool holdsData(const std::string& path);

}  // namespace util
