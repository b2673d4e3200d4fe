#include "util/frontend.h"

#include <thread>

namespace util {

const char* listName(ListKind kind) {
  switch (kind) {
    case ListKind::Goods: return "goods";
    case ListKind::Replay: return "replay";
    case ListKind::Live: return "live";
  }
  return "";
}

void Frontend::pumpFor(std::chrono::milliseconds duration) {
  // Short slices keep the window answering while the wait lasts.
  const auto due = std::chrono::steady_clock::now() + duration;
  for (;;) {
    pumpEvents();
    const auto left = due - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
  }
}

bool pumpWait(Frontend& frontend, long long duration, int unit) {
  static constexpr long long factors[] = {1, 1000, 60'000, 3'600'000};
  const long long factor = unit >= 0 && unit <= 3 ? factors[unit] : 1;
  frontend.pumpFor(std::chrono::milliseconds(duration > 0 ? duration * factor : 0));
  return true;
}

}  // namespace util
