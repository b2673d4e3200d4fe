// fetchora-cli: the core of Fetchora on the command line, for power users and for tests.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/consolefrontend.h"
#include "clip/scrambler.h"
#include "util/jsonreader.h"
#include "util/regex.h"

namespace {

using Args = std::vector<std::string>;

constexpr const char* helpText =
    "usage: fetchora-cli [--run-dir DIR] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  json FILE [PATH ...]     parse FILE as JSON and print the text at each PATH on its own line\n"
    "                           (exit 1 when FILE is not a JSON document)\n"
    "  count FILE PATH          print the number of elements of the array at PATH\n"
    "  match PATTERN FILE       print group 1 of the first match of PATTERN in FILE\n"
    "                           (Perl syntax, case-insensitive, \".\" matches line breaks)\n"
    "  scramble TEXT            print the scrambled form of TEXT\n"
    "  unscramble TEXT          print the plain text of a scrambled TEXT\n"
    "  proxy [--port N] [--no-decrypt] [--bodies-for TEXT]\n"
    "                           run the capture proxy and print one line per exchange until Ctrl+C;\n"
    "                           with --bodies-for, only bodies whose URL contains TEXT are held\n"
    "  analyze --kind product|live FILE [--url URL]\n"
    "                           print the task that a saved page would become (cells, aria2c list)\n"
    "  capture product|live [--port N]\n"
    "                           tick a capture box, capture one page and run its task to its end\n"
    "  playlist URL             fetch an HLS playlist and print its segments and parts\n"
    "  replay [--repair] [--save-parts] [--threads N] [--save-dir DIR] URL TITLE\n"
    "                           download one replay through the replay queue\n"
    "  cut SOURCE [--from T] [--to T] [--no-video] [--no-audio] [--name NAME] [--save-dir DIR]\n"
    "                           cut a time range of a stream or a file in Download/\n"
    "  --help                   show this text\n"
    "  --version                show the version\n"
    "\n"
    "Commands that use the run directory (Bin/, Download/, Bin/setting.ini, Bin/rules.ini) take DIR of\n"
    "--run-dir; without it, the folder of fetchora-cli when it lies in a run directory (beside\n"
    "fetchora, with Bin/ and Download/), else the working directory. A relative FILE is read from\n"
    "the working directory in every case.\n"
    "\n"
    "Exit codes: 0 done, 1 failed (the reason on standard error), 2 bad arguments (the argument and\n"
    "what is wrong with it on standard error, then the usage line).\n"
    "\n"
    "Paths look like store.playUrlList[0].playUrl; an empty path is the whole document.\n";

using cli::usage;
using cli::usageError;

// The usage error of a command that takes exactly the arguments named in placeholders (a list such
// as {"PATTERN", "FILE"}): the first one missing, or the first one too many, is named.
int countError(const Args& args, const std::vector<std::string>& placeholders, const std::string& line) {
  if (args.size() < placeholders.size()) return usageError(placeholders[args.size()], "missing", line);
  return usageError(args[placeholders.size()], "unexpected argument", line);
}

std::optional<std::string> readFile(const std::string& path) { return cli::readInputFile(path); }

int jsonCommand(const Args& args) {
  if (args.empty()) return usageError("FILE", "missing", "json FILE [PATH ...]");
  auto text = readFile(args[0]);
  if (!text) return 1;
  util::JsonReader reader;
  if (!reader.parse(*text)) {
    std::cerr << "fetchora-cli: " << args[0] << " is not a JSON document\n";
    return 1;
  }
  for (std::size_t i = 1; i < args.size(); ++i) std::cout << reader.textAt(args[i]) << "\n";
  return 0;
}

int countCommand(const Args& args) {
  if (args.size() != 2) return countError(args, {"FILE", "PATH"}, "count FILE PATH");
  auto text = readFile(args[0]);
  if (!text) return 1;
  util::JsonReader reader;
  if (!reader.parse(*text)) {
    std::cerr << "fetchora-cli: " << args[0] << " is not a JSON document\n";
    return 1;
  }
  std::cout << reader.countAt(args[1]) << "\n";
  return 0;
}

int matchCommand(const Args& args) {
  if (args.size() != 2) return countError(args, {"PATTERN", "FILE"}, "match PATTERN FILE");
  auto text = readFile(args[1]);
  if (!text) return 1;
  std::cout << util::regexCapture(args[0], *text, false) << "\n";
  return 0;
}

int scrambleCommand(const Args& args, clip::Scramble way) {
  if (args.size() != 1)
    return countError(args, {"TEXT"}, way == clip::Scramble::Hide ? "scramble TEXT" : "unscramble TEXT");
  std::cout << clip::scrambleText(args[0], way) << "\n";
  return 0;
}

}  // namespace

namespace cli {

namespace {

// The folder fetchora-cli was started in, for relative paths on its command line.
std::filesystem::path startFolder;

bool isRunDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_directory(dir / "Bin", ec) && std::filesystem::is_directory(dir / "Download", ec);
}

// --run-dir, else the copy laid out in a run directory, else the working directory.
std::optional<std::filesystem::path> chosenRunDir(const std::optional<std::string>& flag) {
  if (flag) return std::filesystem::path(*flag);
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && isRunDirectory(self.parent_path())) return self.parent_path();
  return std::nullopt;
}

}  // namespace

int usage(const std::string& line) {
  std::cerr << "usage: fetchora-cli " << line << "\n";
  return 2;
}

int usageError(const std::string& argument, const std::string& problem, const std::string& line) {
  std::cerr << "fetchora-cli: " << argument << ": " << problem << "\n";
  return usage(line);
}

bool runDirReady(const std::vector<util::Tool>& tools) {
  const std::string runDir = currentRunDir();
  if (const auto problem = util::missingTool(runDir, tools)) {
    std::cerr << "fetchora-cli: " << problem->text << "\n";
    return false;
  }
  util::ensureDownloadFolder(runDir);
  return true;
}

std::string callerPath(const std::string& path) {
  if (path.empty() || path[0] == '/' || startFolder.empty()) return path;
  return (startFolder / path).string();
}

std::optional<std::string> readInputFile(const std::string& given) {
  const std::string path = callerPath(given);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int error = fd < 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : errno;
    if (fd >= 0) ::close(fd);
    std::cerr << "fetchora-cli: cannot read " << given << ": " << std::strerror(error) << "\n";
    return std::nullopt;
  }
  // A regular file comes in one read of its size; a pipe or a file that grows goes on to its end.
  std::string text(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      std::cerr << "fetchora-cli: cannot read " << given << ": " << std::strerror(error) << "\n";
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(have);
  return text;
}

}  // namespace cli

int main(int argc, char** argv) {
  Args all(argv + 1, argv + argc);
  std::optional<std::string> runDirFlag;
  if (!all.empty() && all[0] == "--run-dir") {
    if (all.size() < 2) return usageError("--run-dir DIR", "the value is missing", "[--run-dir DIR] COMMAND [ARGS]");
    runDirFlag = all[1];
    all.erase(all.begin(), all.begin() + 2);
  }
  if (all.empty()) return usageError("COMMAND", "missing", "[--run-dir DIR] COMMAND [ARGS] (see --help)");
  if (all[0] == "--help" || all[0] == "-h" || all[0] == "help") {
    std::cout << helpText;
    return 0;
  }
  if (all[0] == "--version") {
    std::cout << "fetchora-cli (Fetchora) " << FETCHORA_VERSION << "\n";
    return 0;
  }
  const std::map<std::string, std::function<int(const Args&)>> commands = {
      {"json", jsonCommand},
      {"count", countCommand},
      {"match", matchCommand},
      {"capture", [](const Args& a) {
         if (!a.empty() && a[0] != "product" && a[0] != "live")
           return usageError(a[0], "not product or live (a pattern is cut by match PATTERN FILE)",
                             "capture product|live [--port N]");
         return cli::runCaptureCommand(a);
       }},
      {"analyze", cli::runAnalyzeCommand},
      {"playlist", cli::runPlaylistCommand},
      {"replay", cli::runReplayCommand},
      {"cut", cli::runCutCommand},
      {"scramble", [](const Args& a) { return scrambleCommand(a, clip::Scramble::Hide); }},
      {"unscramble", [](const Args& a) { return scrambleCommand(a, clip::Scramble::Reveal); }},
      {"proxy", cli::runProxyCommand},
  };
  auto it = commands.find(all[0]);
  if (it == commands.end())
    return usageError(all[0], "unknown command", "[--run-dir DIR] COMMAND [ARGS] (see --help)");

  // Paths on the command line are the caller's; the tools' and task folders' paths are the run
  // directory's, which becomes the working directory.
  std::error_code ec;
  cli::startFolder = std::filesystem::current_path(ec);
  if (const auto runDir = cli::chosenRunDir(runDirFlag)) {
    if (::chdir(runDir->c_str()) != 0) {
      const int error = errno;
      return usageError("--run-dir " + runDir->string(), std::string("cannot enter the folder: ") + std::strerror(error),
                        "[--run-dir DIR] COMMAND [ARGS]");
    }
  }
  return it->second(Args(all.begin() + 1, all.end()));
}
