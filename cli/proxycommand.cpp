#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>
#include <unistd.h>

#include "engine/engine.h"
#include "util/rules.h"
#include "cli/commands.h"
#include "cli/consolefrontend.h"

namespace cli {

int runProxyCommand(const std::vector<std::string>& args) {
  long port = 7768;
  bool decrypt = true;
  bool rulesHosts = false;
  std::optional<std::string> bodiesFor;
  const char* line = "proxy [--port N] [--no-decrypt | --rules-hosts] [--bodies-for TEXT]";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--no-decrypt") {
      decrypt = false;
    } else if (args[i] == "--rules-hosts") {
      rulesHosts = true;
    } else if (args[i] == "--bodies-for") {
      if (!hasValue) return usageError("--bodies-for TEXT", "the value is missing", line);
      bodiesFor = args[++i];
    } else if (args[i] == "--port") {
      if (!hasValue) return usageError("--port N", "the value is missing", line);
      char* end = nullptr;
      const std::string& text = args[++i];
      port = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || port < 0 || port > 65535)
        return usageError("--port " + text, "not a port number (0 to 65535)", line);
    } else {
      return usageError(args[i], args[i].rfind("--", 0) == 0 ? "unknown option" : "unexpected argument", line);
    }
  }

  if (!decrypt && rulesHosts) return usageError("--rules-hosts", "it cannot go with --no-decrypt", line);

  // Ctrl+C is waited for on this thread; the engine's threads inherit the blocked set.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The run directory's own root.
  if (!enterRunDir()) return 1;
  const std::filesystem::path binDir = std::filesystem::path(currentRunDir()) / "Bin";
  engine::Preparation prep = engine::prepareEngine(binDir);
  if (!prep.filesWritten) std::cerr << "fetchora-cli: cannot write " << prep.certificatePath << "\n";

  engine::Engine engine(binDir);
  engine.setDecryption(decrypt);
  std::mutex outMutex;
  auto handler = [&outMutex](const engine::Exchange& exchange) {
    std::lock_guard lock(outMutex);
    std::cout << engine::kindName(exchange.kind) << ' ' << exchange.url << ' ' << exchange.body.size() << '\n'
              << std::flush;
  };
  engine::StartOptions options;
  // By default every tunnel is opened, as a tool for looking at traffic wants; with --rules-hosts
  // only the hosts that the rules file's [capture] decryptHosts names, as the window's engine does.
  if (rulesHosts) {
    const util::RulesLoad load = util::loadRules(currentRunDir());
    if (!load.rules) {
      std::cerr << "fetchora-cli: " << load.problem << "\n";
      return 1;
    }
    options.decryptHost = [hosts = load.rules->decryptHosts](std::string_view host) {
      return util::hostMatches(hosts, host);
    };
  }
  // A refused handshake is told on the error stream; its name is the client's, so bytes that are not
  // plain printable ASCII are shown as \xHH.
  options.refusedName = [&outMutex](std::string_view name) {
    std::string shown;
    for (unsigned char c : name) {
      if (c >= 0x21 && c < 0x7f && c != '\\') {
        shown += static_cast<char>(c);
      } else {
        static const char digits[] = "0123456789abcdef";
        shown += {'\\', 'x', digits[c >> 4], digits[c & 15]};
      }
    }
    std::lock_guard lock(outMutex);
    std::cerr << "refused TLS name " << shown << " (no host name)\n";
  };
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
