#pragma once

// The one way a test waits for something that another thread or process brings about: it asks
// again and again until the answer is yes or the time is up, so that a fault fails the test within
// a bound instead of hanging it. The Qt tests under tests/shell and tests/browser wait with
// waitPumping (qtwait.h), which runs the event loop between two asks.

#include <chrono>
#include <thread>

namespace test_support {

namespace detail {

// Asks done() until it holds or limit has passed, calling pause() between two asks; a pause that
// crosses the deadline is followed by one more ask, so that a late yes still counts.
template <typename Done, typename Pause>
bool askUntil(Done&& done, std::chrono::milliseconds limit, Pause&& pause) {
  const auto due = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= due) return false;
    pause();
  }
}

}  // namespace detail

// Whether done() came true within limit, asked every `every` (an ask that costs something, such
// as a walk of /proc or a run of gsettings, is worth a longer interval).
template <typename Done>
bool waitUntil(Done&& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  return detail::askUntil(done, limit, [every] { std::this_thread::sleep_for(every); });
}

}  // namespace test_support
