#include "engine/socketflags.h"

#include <fcntl.h>

namespace engine {

void keepFromChildren(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace engine
