#pragma once

// Media that ffmpeg makes for the tests, made once for the whole test run: ctest runs each test case
// as a process of its own, so the files are kept under the build folder (build/test-media), in a
// folder named after the arguments that made them.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "download/processrunner.h"

namespace testing_support {

// The folder that ffmpeg's arguments made. ffmpeg writes into OUT (a fresh folder); the result is
// moved into place at once, so cases running side by side never see half a folder. Empty when
// ffmpeg failed. prepare, when given, writes what ffmpeg reads besides (a key file) into OUT first.
inline std::filesystem::path cachedMedia(const std::vector<std::string>& arguments,
                                         const std::function<void(const std::filesystem::path&)>& prepare = {}) {
  std::string key;
  for (const std::string& argument : arguments) key += argument + '\n';
  char name[32];
  std::snprintf(name, sizeof name, "%016zx", std::hash<std::string>{}(key));
  const std::filesystem::path cache = std::filesystem::path(FETCHORA_BINARY_DIR) / "test-media";
  const std::filesystem::path ready = cache / name;
  if (std::filesystem::exists(ready)) return ready;
  const std::filesystem::path work = cache / (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  if (prepare) prepare(work);
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y"};
  for (const std::string& argument : arguments) {
    std::string a = argument;
    for (std::size_t at = a.find("OUT"); at != std::string::npos; at = a.find("OUT", at + 1))
      a.replace(at, 3, work.string());
    argv.push_back(a);
  }
  if (download::runCommand(argv) != 0) {
    std::filesystem::remove_all(work);
    return {};
  }
  std::error_code ec;
  std::filesystem::rename(work, ready, ec);
  if (ec) std::filesystem::remove_all(work);  // another case made it first
  return ready;
}

// Puts a link in folder to each file of a made folder, so that a test's own folder shows the media
// while the cache is never written through it. False when nothing was made.
inline bool linkMedia(const std::filesystem::path& made, const std::filesystem::path& folder) {
  if (made.empty()) return false;
  std::filesystem::create_directories(folder);
  for (const auto& entry : std::filesystem::directory_iterator(made)) {
    std::error_code ec;
    std::filesystem::create_symlink(entry.path(), folder / entry.path().filename(), ec);
  }
  return true;
}

}  // namespace testing_support
