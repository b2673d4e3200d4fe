// The capture engine as engine_bench.py measures it: in its capture configuration (bodies held
// only for wanted URLs, here everything but the large download; those of /page URLs, the page
// being captured, decoded first), trusting the benchmark's CA.
//   bench_engine BINDIR CA_PEM [--no-decrypt]
// Prints the port, then serves until SIGTERM; for each response of a /page URL that reaches the
// handler it prints "page URL SECONDS" (CLOCK_MONOTONIC).

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <pthread.h>

#include "engine/engine.h"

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
  engine::TestConfig config;
  config.extraRootsPem = {std::string(std::istreambuf_iterator<char>(caFile), {})};
  engine::Engine engine(argv[1], config);
  engine.setDecryption(!(argc > 3 && std::string(argv[3]) == "--no-decrypt"));
  engine::StartOptions options;
  options.wantBody = [](std::string_view url) { return url.find("/big") == std::string_view::npos; };
  options.urgentBody = [](std::string_view url) { return url.find("/page") != std::string_view::npos; };
  std::atomic<std::size_t> exchanges{0};
  auto handler = [&exchanges](const engine::Exchange& exchange) {
    ++exchanges;
    if (exchange.kind != engine::Exchange::Kind::Response || exchange.url.find("/page") == std::string::npos) return;
    double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::cout << "page " << exchange.url << " " << std::fixed << now << std::endl;
  };
  if (!engine.start(0, handler, options)) return 1;
  std::cout << engine.port() << std::endl;
  int signal = 0;
  sigwait(&signals, &signal);
  engine.stop();
  std::cerr << "exchanges: " << exchanges.load() << "\n";
  return 0;
}
