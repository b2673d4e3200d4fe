#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace capture {

// The desktop's proxy setting (GNOME's org.gnome.system.proxy, KDE's kioslaverc). The values found
// are saved to a file before anything changes, so that a run that dies can be undone by the next.
class SystemProxy {
 public:
  explicit SystemProxy(std::filesystem::path savePath);

  // Whether a desktop proxy setting is known here.
  static bool available();
  // Saves the current values, then points http and https at 127.0.0.1:port. False, with nothing
  // changed, when no desktop setting is known or the save file cannot be written.
  bool apply(std::uint16_t port);
  // Puts back what apply saved and removes the save file. A value that someone changed since is
  // left as it is: only settings still pointing at the engine are touched.
  bool restore();
  bool hasSaved() const;

 private:
  std::filesystem::path savePath_;
};

}  // namespace capture
