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

namespace {

constexpr const char* proxyUsage = "proxy [--port N] [--no-decrypt | --rules-hosts] [--bodies-for TEXT]";

struct ProxyArgs {
  long port = 7768;
  bool decrypt = true;
  bool rulesHosts = false;
  std::optional<std::string> bodiesFor;
};

// The proxy command's arguments into read; the exit code of a usage error when they are not usable.
std::optional<int> readProxyArgs(const std::vector<std::string>& args, ProxyArgs& read) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--no-decrypt") {
      read.decrypt = false;
    } else if (args[i] == "--rules-hosts") {
      read.rulesHosts = true;
    } else if (args[i] == "--bodies-for") {
      if (!hasValue) return usageError("--bodies-for TEXT", "the value is missing", proxyUsage);
      read.bodiesFor = args[++i];
    } else if (args[i] == "--port") {
      if (!hasValue) return usageError("--port N", "the value is missing", proxyUsage);
      char* end = nullptr;
      const std::string& text = args[++i];
      read.port = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || read.port < 0 || read.port > 65535)
        return usageError("--port " + text, "not a port number (0 to 65535)", proxyUsage);
    } else {
      return usageError(args[i], args[i].rfind("--", 0) == 0 ? "unknown option" : "unexpected argument", proxyUsage);
    }
  }
  if (!read.decrypt && read.rulesHosts) return usageError("--rules-hosts", "it cannot go with --no-decrypt", proxyUsage);
  return std::nullopt;
}

// A refused handshake's name as the error stream shows it: the name is the client's, so bytes that
// are not plain printable ASCII are shown as \xHH.
std::string shownName(std::string_view name) {
  std::string shown;
  for (unsigned char c : name) {
    if (c >= 0x21 && c < 0x7f && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      static const char digits[] = "0123456789abcdef";
      shown += {'\\', 'x', digits[c >> 4], digits[c & 15]};
    }
  }
  return shown;
}

// The engine's options for the command: which tunnels it opens, which bodies it holds, and the
// refused handshakes told on the error stream; false, after saying why, when the rules are needed
// and cannot be read.
bool proxyOptions(const ProxyArgs& read, std::mutex& outMutex, engine::StartOptions& options) {
  // By default every tunnel is opened, as a tool for looking at traffic wants; with --rules-hosts
  // only the hosts that the rules file's [capture] decryptHosts names, as the window's engine does.
  if (read.rulesHosts) {
    const util::RulesLoad load = util::loadRules(currentRunDir());
    if (!load.rules) {
      std::cerr << "fetchora-cli: " << load.problem << "\n";
      return false;
    }
    options.decryptHost = [hosts = load.rules->decryptHosts](std::string_view host) {
      return util::hostMatches(hosts, host);
    };
  }
  options.refusedName = [&outMutex](std::string_view name) {
    const std::string shown = shownName(name);
    std::lock_guard lock(outMutex);
    std::cerr << "refused TLS name " << shown << " (no host name)\n";
  };
  // As the capture switches do: only the bodies of these URLs are held; the rest stream through.
  if (read.bodiesFor) {
    options.wantBody = [text = *read.bodiesFor](std::string_view url) {
      return url.find(text) != std::string_view::npos;
    };
  }
  return true;
}

}  // namespace

int runProxyCommand(const std::vector<std::string>& args) {
  ProxyArgs read;
  if (const std::optional<int> refused = readProxyArgs(args, read)) return *refused;

  // Ctrl+C is waited for on this thread; the engine's threads inherit the blocked set.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The run directory's own root. The command runs the engine alone, without the session: it
  // looks at traffic and makes no task.
  if (!enterRunDir()) return 1;
  const std::filesystem::path binDir = std::filesystem::path(currentRunDir()) / "Bin";
  engine::Preparation prep = engine::prepareEngine(binDir);
  if (!prep.filesWritten) std::cerr << "fetchora-cli: cannot write " << prep.certificatePath << "\n";

  engine::Engine engine(binDir);
  engine.setDecryption(read.decrypt);
  std::mutex outMutex;
  auto handler = [&outMutex](const engine::Exchange& exchange) {
    std::lock_guard lock(outMutex);
    std::cout << engine::kindName(exchange.kind) << ' ' << exchange.url << ' ' << exchange.body.size() << '\n'
              << std::flush;
  };
  engine::StartOptions options;
  if (!proxyOptions(read, outMutex, options)) return 1;
  if (!engine.start(static_cast<std::uint16_t>(read.port), handler, std::move(options))) {
    std::cerr << "fetchora-cli: cannot listen on 127.0.0.1:" << read.port << "\n";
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
