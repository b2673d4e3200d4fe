#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace engine {

// The desktop's proxy setting (GNOME's org.gnome.system.proxy, KDE's kioslaverc). The values found
// are saved to a file before anything changes, so that a run that dies can be undone by the next.
class SystemProxy {
 public:
  explicit SystemProxy(std::filesystem::path savePath);
  // A guard still standing puts the setting back now.
  ~SystemProxy();
  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;

  // Whether a desktop proxy setting is known here.
  static bool available();
  // Saves the current values, then points http and https at 127.0.0.1:port. False, with nothing
  // changed, when no desktop setting is known or the save file cannot be written.
  bool apply(std::uint16_t port);
  // Puts back what apply saved and removes the save file. A value that someone changed since is
  // left as it is: only settings still pointing at the engine are touched.
  bool restore();
  bool hasSaved() const;

  // Whether a desktop session bus can be reached without starting one. Without it the dconf store
  // cannot be written and nobody hears KDE's reload notice, so neither is tried (asking would
  // autolaunch a bus daemon that outlives the program).
  static bool sessionBus();

 private:
  void standGuardDown();

  std::filesystem::path savePath_;
  // The program's end of the guard's socket: a byte on it stands the guard down, its end (the
  // program's death) makes the guard put the saved setting back.
  int guardPipe_ = -1;
  pid_t guardPid_ = -1;
};

}  // namespace engine
