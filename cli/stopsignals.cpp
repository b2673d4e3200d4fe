#include "cli/stopsignals.h"

#include <csignal>

namespace cli {

namespace {

// The destructor wakes the waiting thread with this one, which nothing else sends.
constexpr int wakeSignal = SIGUSR2;

sigset_t waitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, wakeSignal);
  return set;
}

void* waitForSignals(void* self) {
  auto& onStop = *static_cast<std::function<void()>*>(self);
  const sigset_t set = waitedSignals();
  for (;;) {
    const int signal = sigwaitinfo(&set, nullptr);
    if (signal == wakeSignal) return nullptr;
    if (signal == SIGINT || signal == SIGTERM) onStop();
  }
}

}  // namespace

StopSignals::StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  const sigset_t set = waitedSignals();
  // A blocked signal stays pending even where the shell that started a background job set SIGINT
  // to be ignored, so sigwaitinfo still takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  started_ = pthread_create(&waiter_, nullptr, &waitForSignals, &onStop_) == 0;
}

StopSignals::~StopSignals() {
  if (!started_) return;
  pthread_kill(waiter_, wakeSignal);
  pthread_join(waiter_, nullptr);
}

}  // namespace cli
