// The capture engine as engine_bench.py measures it: in its capture configuration (bodies held
// only for wanted URLs, here everything but the large download), trusting the benchmark's CA.
//   bench_engine BINDIR CA_PEM [--no-decrypt]
// Prints the port, then serves until SIGTERM.

#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <pthread.h>

#include "capture/engine.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_engine BINDIR CA_PEM [--no-decrypt]\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::ifstream caFile(argv[2]);
  capture::TestConfig config;
  config.extraRootsPem = {std::string(std::istreambuf_iterator<char>(caFile), {})};
  capture::Engine engine(argv[1], config);
  engine.setDecryption(!(argc > 3 && std::string(argv[3]) == "--no-decrypt"));
  capture::StartOptions options;
  options.wantBody = [](std::string_view url) { return url.find("/big") == std::string_view::npos; };
  std::size_t exchanges = 0;
  if (!engine.start(0, [&exchanges](const capture::Exchange&) { ++exchanges; }, options)) return 1;
  std::cout << engine.port() << std::endl;
  int signal = 0;
  sigwait(&signals, &signal);
  engine.stop();
  std::cerr << "exchanges: " << exchanges << "\n";
  return 0;
}
