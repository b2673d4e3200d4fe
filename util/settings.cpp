#include "util/settings.h"

#include <climits>

namespace util {

Settings::Settings(std::string runDir)
    : runDir_(std::move(runDir)), file_(runDir_ + "/Bin/setting.ini"), saveDir_(defaultSaveDir()) {
  for (const auto& key : flagKeys) flags_[index(key.flag)].store(key.fallback);
}

std::string Settings::defaultSaveDir() const { return runDir_ + "/Download"; }

void Settings::load() {
  {
    const std::string folder = file_.read(section, saveDirKey, defaultSaveDir());
    std::lock_guard lock(saveDirMutex_);
    saveDir_ = folder;
  }
  threadCount_.store(
      parseInteger(file_.read(section, threadCountKey, std::to_string(threadCountFallback))));
  for (const auto& key : flagKeys)
    flags_[index(key.flag)].store(
        parseFlag(file_.read(section, key.name, key.fallback ? trueText : falseText)));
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
