#pragma once

// A full disk as users meet it: a small tmpfs mounted over a folder in a mount namespace of one
// thread's own, so that nothing outside the test sees it and it goes when the thread ends.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/mount.h>

namespace testing_support {

// Runs body on a new thread that sees a tmpfs of bytes over folder; the tools that body starts
// see it too. Returns an empty text when body ran, else why the disk could not be made (not root,
// no mount namespaces), for GTEST_SKIP.
inline std::string onSmallDisk(const std::filesystem::path& folder, std::size_t bytes,
                               const std::function<void()>& body) {
  std::string refused;
  std::thread worker([&] {
    const auto fail = [&](const char* step) {
      refused = std::string(step) + " refused (" + std::strerror(errno) + "): a small disk needs root and mount namespaces";
    };
    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
    // Mounts made here must not reach the namespace the test started in.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("making / private");
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return fail("mount -t tmpfs");
    body();
    ::umount2(folder.c_str(), MNT_DETACH);
  });
  worker.join();
  return refused;
}

}  // namespace testing_support
