// Runs the engine in a process of its own, for tests that must see a fresh settings store per case
// (GIO picks its store once per process), kill it, or read its memory from /proc.
//   engine_helper run BINDIR      prints "ready PORT" or "note TEXT", stops on SIGTERM
//   engine_helper serve BINDIR    prints "ready PORT", serves (no system proxy) until SIGTERM
//   engine_helper serve-few-descriptors BINDIR
//                                 the same, started with a soft descriptor limit of 1,024
//   engine_helper stream BINDIR CAFILE
//                                 the same, no body wanted, upstream TLS trusting CAFILE
//   engine_helper prepare BINDIR  prints "restored 1" or "restored 0"
//   engine_helper hold BINDIR     every body wanted, the handler held until SIGUSR1 so that bodies
//                                 pile up; prints "ready PORT", and on SIGTERM stops and prints
//                                 "recv R whole W dropped D" (W: responses whose body was a
//                                 whole /big body of the fixture origin)

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <fstream>
#include <iterator>

#include <pthread.h>
#include <sys/resource.h>

#include "engine/engine.h"

namespace {

bool isBigBody(const std::string& body) {
  if (body.empty()) return false;
  for (std::size_t i = 0; i < body.size(); ++i)
    if (static_cast<unsigned char>(body[i]) != i % 256) return false;
  return true;
}

int hold(const std::filesystem::path& bin, sigset_t& signals) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::size_t recv = 0, whole = 0;
  engine::prepareEngine(bin);
  engine::Engine engine(bin, engine::TestConfig{});
  auto handler = [&](const engine::Exchange& exchange) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
    if (exchange.kind != engine::Exchange::Kind::Response) return;
    ++recv;
    if (isBigBody(exchange.body)) ++whole;
  };
  if (!engine.start(0, handler)) return 1;
  std::cout << "ready " << engine.port() << std::endl;
  for (int signal = 0; signal != SIGTERM;) {
    sigwait(&signals, &signal);
    if (signal == SIGUSR1) {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
  }
  {
    std::unique_lock lock(mutex);
    released = true;
    changed.notify_all();
    // What is queued is handled before the engine stops: until the handler has been idle a while.
    for (int i = 0; i < 40; ++i) {
      std::size_t before = recv;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      lock.lock();
      if (recv == before) break;
    }
  }
  std::size_t dropped = engine.droppedExchanges();
  engine.stop();
  std::lock_guard lock(mutex);
  std::cout << "recv " << recv << " whole " << whole << " dropped " << dropped << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string command = argv[1];
  std::filesystem::path bin = argv[2];
  if (command == "prepare") {
    std::cout << "restored " << engine::prepareEngine(bin).restoredSystemProxy << std::endl;
    return 0;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (command == "hold") return hold(bin, signals);
  if (command == "serve" || command == "serve-few-descriptors" || command == "stream") {
    if (command == "serve-few-descriptors") {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    engine::TestConfig config;
    engine::StartOptions options;
    if (command == "stream") {
      if (argc != 4) return 2;
      std::ifstream ca(argv[3]);
      config.extraRootsPem = {std::string(std::istreambuf_iterator<char>(ca), {})};
      options.wantBody = [](std::string_view) { return false; };
    }
    engine::prepareEngine(bin);
    engine::Engine engine(bin, config);
    if (!engine.start(0, [](const engine::Exchange&) {}, options)) return 1;
    std::cout << "ready " << engine.port() << std::endl;
    int signal = 0;
    do sigwait(&signals, &signal);
    while (signal != SIGTERM);
    engine.stop();
    return 0;
  }
  if (command != "run") return 2;
  engine::prepareEngine(bin);
  engine::Engine engine(bin, engine::TestConfig{});
  engine.setSystemProxy(true);
  if (!engine.start(0, [](const engine::Exchange&) {})) return 1;
  std::string note = engine.systemProxyNote();
  if (note.empty()) std::cout << "ready " << engine.port() << std::endl;
  else std::cout << "note " << note << std::endl;
  int signal = 0;
  do sigwait(&signals, &signal);
  while (signal != SIGTERM);
  engine.stop();
  return 0;
}
