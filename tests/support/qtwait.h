#pragma once

// The wait of wait.h for the Qt tests: the GUI thread's event loop runs between two asks, so
// that what the condition waits for (a queued signal, a timer, a page's answer) can happen.

#include <chrono>

#include <QTest>

#include "wait.h"

namespace test_support {

// Whether done() came true within limit, with the events of this thread handled in between.
template <typename Done>
bool waitPumping(Done&& done, std::chrono::milliseconds limit) {
  return detail::askUntil(done, limit, [] { QTest::qWait(10); });
}

}  // namespace test_support
