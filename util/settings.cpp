#include "util/settings.h"

#include <climits>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "util/fileutil.h"

namespace util {

Settings::Settings(std::string runDir)
    : runDir_(std::move(runDir)), file_(runDir_ + "/Bin/setting.ini"), saveDir_(defaultSaveDir()) {
  for (const auto& key : flagKeys) flags_[index(key.flag)].store(key.fallback);
}

// The folder the user knows: an installed program's Download/ is a link to it.
std::string Settings::defaultSaveDir() const { return downloadFolder(runDir_); }

void Settings::load() {
  {
    std::string folder = file_.read(section, saveDirKey, defaultSaveDir());
    std::string note;
    // An empty folder would put every file at the root ("/TITLE.mp4").
    const bool blank = folder.find_first_not_of(" \t") == std::string::npos;
    if (blank)
      note = "未设置保存目录，已改用：" + defaultSaveDir();
    else if (!usableFolder(folder))
      note = "保存目录不可用：" + folder + "，已改用：" + defaultSaveDir();
    // A fallback that cannot take files either is said as such, not as a change of folder.
    if (!note.empty() && !usableFolder(defaultSaveDir()))
      note = (blank || folder == defaultSaveDir() ? std::string() : "保存目录不可用：" + folder + "，") +
             "保存目录无法写入：" + defaultSaveDir();
    if (!note.empty()) folder = defaultSaveDir();
    std::lock_guard lock(saveDirMutex_);
    saveDir_ = folder;
    loadNote_ = note;
  }
  // A count below 1 (or no number at all) would start no segment download.
  const int count = parseInteger(file_.read(section, threadCountKey, std::to_string(threadCountFallback)));
  threadCount_.store(count < threadCountLowest ? threadCountFallback : count);
  for (const auto& key : flagKeys)
    flags_[index(key.flag)].store(
        parseFlag(file_.read(section, key.name, key.fallback ? trueText : falseText)));
}

std::string Settings::loadNote() const {
  std::lock_guard lock(saveDirMutex_);
  return loadNote_;
}

namespace {

// A file can be made in folder: tried for real, since permission bits say nothing to root and
// nothing about a read-only or virtual file system.
bool canWriteIn(const std::filesystem::path& folder) {
  std::string probe = (folder / ".fetchora-XXXXXX").string();
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

bool Settings::usableFolder(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return false;
  std::error_code ec;
  std::filesystem::path at(folder);
  // The folder itself when it exists, else the nearest folder above it that does.
  for (;;) {
    const auto status = std::filesystem::status(at, ec);
    if (std::filesystem::exists(status))
      return std::filesystem::is_directory(status) && canWriteIn(at);
    if (!at.has_relative_path()) return false;
    at = at.parent_path();
  }
}

std::string Settings::saveDir() const {
  std::lock_guard lock(saveDirMutex_);
  return saveDir_;
}

void Settings::setSaveDir(const std::string& folder) {
  {
    std::lock_guard lock(saveDirMutex_);
    saveDir_ = folder;
  }
  file_.write(section, saveDirKey, folder);
}

bool Settings::setThreadCount(int count) {
  if (count < threadCountLowest || count > threadCountHighest) return false;
  threadCount_.store(count);
  file_.write(section, threadCountKey, std::to_string(count));
  return true;
}

void Settings::setFlag(Flag flag, bool on) {
  flags_[index(flag)].store(on);
  file_.write(section, flagKey(flag).name, on ? trueText : falseText);
}

const Settings::FlagKey& Settings::flagKey(Flag flag) { return flagKeys[index(flag)]; }

bool Settings::parseFlag(std::string_view text) { return text == trueText; }

int Settings::parseInteger(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long long value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    if (value > INT_MAX) return negative ? INT_MIN : INT_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}

}  // namespace util
