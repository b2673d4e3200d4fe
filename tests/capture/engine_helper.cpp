// Runs the engine in a process of its own for the system-proxy tests, which must see a fresh
// settings store per case (GIO picks its store once per process) and must be able to kill it.
//   engine_helper run BINDIR      prints "ready PORT" or "note TEXT", stops on SIGTERM
//   engine_helper prepare BINDIR  prints "restored 1" or "restored 0"

#include <csignal>
#include <iostream>
#include <string>

#include <pthread.h>

#include "capture/engine.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string command = argv[1];
  std::filesystem::path bin = argv[2];
  if (command == "prepare") {
    std::cout << "restored " << capture::prepareEngine(bin).restoredSystemProxy << std::endl;
    return 0;
  }
  if (command != "run") return 2;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  capture::prepareEngine(bin);
  capture::Engine engine(bin, capture::TestConfig{});
  engine.setSystemProxy(true);
  if (!engine.start(0, [](const capture::Exchange&) {})) return 1;
  std::string note = engine.systemProxyNote();
  if (note.empty()) std::cout << "ready " << engine.port() << std::endl;
  else std::cout << "note " << note << std::endl;
  int signal = 0;
  sigwait(&signals, &signal);
  engine.stop();
  return 0;
}
