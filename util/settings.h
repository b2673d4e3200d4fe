#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "util/inifile.h"

namespace util {

// The user's preferences: read once at start, held in memory for every thread, written back to
// Bin/setting.ini at each change. Every key is declared once below, next to its default.
class Settings {
public:
  enum class Flag { Mode, Video, Audio, BgMusic, SaveBreakVideo, AutoStartDownload, Notify };

  struct FlagKey {
    Flag flag;
    const char* name;
    bool fallback;
  };

  static constexpr const char* section = "Setting";
  static constexpr const char* trueText = "真";
  static constexpr const char* falseText = "假";

  // Its default is the run directory + "/Download".
  static constexpr const char* saveDirKey = "pubSaveDir";
  static constexpr const char* threadCountKey = "ThreadCount";
  static constexpr int threadCountFallback = 10;
  static constexpr int threadCountLowest = 1;
  static constexpr int threadCountHighest = 20;
  // In load order.
  static constexpr std::array<FlagKey, 7> flagKeys{{
      {Flag::Mode, "checkedMode", false},
      {Flag::Video, "checkedVideo", true},
      {Flag::Audio, "checkedAudio", false},
      {Flag::BgMusic, "checkedBgMusic", true},
      {Flag::SaveBreakVideo, "checkedSaveBreakVideo", true},
      {Flag::AutoStartDownload, "checkedAutoStartDownload", true},
      // A desktop notification when a task ends.
      {Flag::Notify, "checkedNotify", true},
  }};

  explicit Settings(std::string runDir);
  const std::string& runDir() const { return runDir_; }

  // Reads every key in load order; missing keys take their defaults. Values that cannot be used
  // are replaced: a save folder that is empty, relative or cannot be written becomes the default
  // (loadNote() then says so), a thread count below 1 becomes 10. No upper bound is applied.
  void load();
  // What load() replaced, as a status text for the user; empty when every value was usable.
  std::string loadNote() const;
  // Whether folder can take files: an absolute path to a writable folder, or to one that can be
  // made below the nearest folder that exists.
  static bool usableFolder(const std::string& folder);

  std::string defaultSaveDir() const;
  const IniFile& file() const { return file_; }

  std::string saveDir() const;
  void setSaveDir(const std::string& folder);

  int threadCount() const { return threadCount_.load(); }
  // Stores and saves count when it lies in 1 to 20; false (nothing changed) otherwise.
  bool setThreadCount(int count);

  bool flag(Flag flag) const { return flags_[index(flag)].load(); }
  void setFlag(Flag flag, bool on);

  static const FlagKey& flagKey(Flag flag);
  // Only "真" is true; every other text, the empty one included, is false.
  static bool parseFlag(std::string_view text);
  // The leading decimal integer of text (after blanks, with an optional sign); 0 when there is none.
  static int parseInteger(std::string_view text);

private:
  static std::size_t index(Flag flag) { return static_cast<std::size_t>(flag); }

  std::string runDir_;
  IniFile file_;
  mutable std::mutex saveDirMutex_;
  std::string saveDir_;
  std::string loadNote_;
  std::atomic<int> threadCount_{threadCountFallback};
  std::array<std::atomic<bool>, flagKeys.size()> flags_{};
};

}  // namespace util
