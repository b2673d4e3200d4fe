#include "util/sessionbus.h"

#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace util {

bool sessionBusReachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return std::string(address) != noSessionBusAddress;
  // The user's bus at its usual place, which GLib and libdbus find without being told.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat bus{};
  return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode);
}

void keepSessionBusFromAutolaunching() {
  if (!sessionBusReachable()) ::setenv("DBUS_SESSION_BUS_ADDRESS", noSessionBusAddress, 1);
}

}  // namespace util
