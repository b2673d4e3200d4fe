#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string_view>

#include <pthread.h>
#include <unistd.h>

#include "capture/engine.h"
#include "cli/commands.h"

namespace cli {

namespace {

// Bin/ beside the program when it runs from a run directory, else Bin/ in the working directory.
std::filesystem::path binDirectory() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / "Bin";
    if (std::filesystem::is_directory(beside, ec)) return beside;
  }
  return std::filesystem::current_path(ec) / "Bin";
}

}  // namespace

int runProxyCommand(const std::vector<std::string>& args) {
  long port = 7768;
  bool decrypt = true;
  std::optional<std::string> bodiesFor;
  const char* usage = "usage: fetchora-cli proxy [--port N] [--no-decrypt] [--bodies-for TEXT]\n";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--no-decrypt") {
      decrypt = false;
    } else if (args[i] == "--bodies-for" && i + 1 < args.size()) {
      bodiesFor = args[++i];
    } else if (args[i] == "--port" && i + 1 < args.size()) {
      char* end = nullptr;
      port = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        std::cerr << usage;
        return 2;
      }
    } else {
      std::cerr << usage;
      return 2;
    }
  }

  // Ctrl+C is waited for on this thread; the engine's threads inherit the blocked set.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto binDir = binDirectory();
  capture::Preparation prep = capture::prepareEngine(binDir);
  if (!prep.filesWritten) std::cerr << "fetchora-cli: cannot write " << prep.certificatePath << "\n";

  capture::Engine engine(binDir);
  engine.setDecryption(decrypt);
  std::mutex outMutex;
  auto handler = [&outMutex](const capture::Exchange& exchange) {
    std::lock_guard lock(outMutex);
    std::cout << exchange.kind << ' ' << exchange.url << ' ' << exchange.body.size() << '\n'
              << std::flush;
  };
  capture::StartOptions options;
  // As the capture switches do: only the bodies of these URLs are held; the rest stream through.
  if (bodiesFor) {
    options.wantBody = [text = *bodiesFor](std::string_view url) {
      return url.find(text) != std::string_view::npos;
    };
  }
  if (!engine.start(static_cast<std::uint16_t>(port), handler, std::move(options))) {
    std::cerr << "fetchora-cli: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cerr << "listening on 127.0.0.1:" << engine.port() << ", root certificate "
            << engine.certificatePath() << "\n";
  int signal = 0;
  sigwait(&stopSignals, &signal);
  engine.stop();
  return 0;
}

}  // namespace cli
