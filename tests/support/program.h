#pragma once

// Test helpers for the real programs (the window program, the installed package): a wait for a
// condition bounded in time. The programs themselves run as test_support::Child (child.h).

#include <chrono>
#include <functional>
#include <thread>

namespace program_test {

// Polls done every 50 ms for at most seconds.
inline bool waitFor(const std::function<bool()>& done, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace program_test
