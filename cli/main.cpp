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

#include <unistd.h>

#include "cli/clilog.h"
#include "cli/commands.h"
#include "cli/consolefrontend.h"
#include "clip/scrambler.h"
#include "core/session.h"
#include "util/fileutil.h"
#include "util/jsonreader.h"
#include "util/regex.h"
#include "util/runlocation.h"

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
    "  proxy [--port N] [--no-decrypt | --rules-hosts] [--bodies-for TEXT]\n"
    "                           run the capture proxy and print one line per exchange until Ctrl+C;\n"
    "                           it opens every HTTPS tunnel, whatever [capture] decryptHosts says;\n"
    "                           with --rules-hosts only the hosts decryptHosts names (as the window\n"
    "                           does), with --no-decrypt none; with --bodies-for, only bodies whose\n"
    "                           URL contains TEXT are held\n"
    "  analyze --kind product|live FILE [--url URL]\n"
    "                           print the task that a saved page would become (cells, aria2c list)\n"
    "  capture product|live [--port N]\n"
    "                           tick a capture box, capture one page and run its task to its end\n"
    "  playlist URL             fetch an HLS playlist and print \"code N\", then its segments and parts;\n"
    "                           N is 0 read, 2 still open (no end marker), 4 encrypted in a way that\n"
    "                           cannot be read, -1 not an HLS playlist, -2 unsupported address (not\n"
    "                           http:// or https://), -3 connection refused (or no connection), -4 an\n"
    "                           HTTP error status (\"HTTP 404 Not Found\"), -5 no answer, -6 an answer\n"
    "                           longer than 64 MiB\n"
    "  replay [--repair] [--save-parts] [--threads N] [--save-dir DIR] URL TITLE\n"
    "                           download one replay through the replay queue\n"
    "  cut SOURCE [--from T] [--to T] [--no-video] [--no-audio] [--name NAME] [--save-dir DIR]\n"
    "                           cut a time range of a stream or a file in Download/; T is\n"
    "                           [[HH:]MM:]SS[.FRACTION] or seconds (5, 5s, 500ms)\n"
    "  trust                    trust the run directory's root certificate (nickname \"Fetchora Root\",\n"
    "                           for TLS servers) in ~/.pki/nssdb (made when missing: Chromium, Chrome)\n"
    "                           and in every Firefox profile under ~/.mozilla/firefox that has a\n"
    "                           cert9.db, with certutil; one line per store: changed, unchanged,\n"
    "                           busy (Firefox runs with that profile: left as it is) or failed\n"
    "  untrust                  remove it from the same stores\n"
    "  --help                   show this text\n"
    "  --version                show the version\n"
    "  --verbose COMMAND ...    run COMMAND and print the lines it adds to the log on standard error too\n"
    "\n"
    "Commands that use a run directory (analyze, capture, proxy, replay, cut, trust, untrust: Bin/,\n"
    "Download/, Bin/setting.ini, Bin/rules.ini) take DIR of --run-dir; without it, the folder of fetchora-cli\n"
    "when it is a run directory (beside fetchora, with Bin/), else the window's own per-user run\n"
    "directory, $XDG_DATA_HOME/fetchora (~/.local/share/fetchora), laid out on first use as the\n"
    "window lays it out. Every path on the command line (FILE, SOURCE, DIR) is taken from the working\n"
    "directory, and the texts show it in full.\n"
    "\n"
    "Files are read up to 256 MiB; a larger one, or one that does not end, is refused. JSON may nest\n"
    "arrays and objects 1024 levels deep.\n"
    "\n"
    "Exit codes: 0 done, 1 failed (the reason on standard error, as well as in any status line),\n"
    "2 bad arguments (the argument and what is wrong with it on standard error, then the usage line).\n"
    "SIGINT or SIGTERM stops a running capture, replay or cut as Ctrl+C does: the task ends with what\n"
    "it has.\n"
    "\n"
    "Paths look like store.playUrlList[0].playUrl; an empty path is the whole document.\n"
    "\n"
    "Each run appends to the log Bin/fetchora.log of its run directory (the window's log): the command\n"
    "line, what it wrote to standard error, its tasks' starts and ends, its tool runs and engine\n"
    "failures (cookie and Authorization values masked). At 5 MB the log becomes fetchora.log.1.\n";

using cli::usage;
using cli::usageError;

// The usage error of a command that takes exactly the arguments named in placeholders (a list such
// as {"PATTERN", "FILE"}): the first one missing, or the first one too many, is named.
int countError(const Args& args, const std::vector<std::string>& placeholders, const std::string& line) {
  if (args.size() < placeholders.size()) return usageError(placeholders[args.size()], "missing", line);
  return usageError(args[placeholders.size()], "unexpected argument", line);
}

std::optional<std::string> readFile(const std::string& path) { return cli::readInputFile(path); }

// FILE's JSON document in reader; false, after saying why on standard error, when there is none.
bool parseJsonFile(const std::string& file, util::JsonReader& reader) {
  const auto text = readFile(file);
  if (!text) return false;
  if (reader.parse(*text)) return true;
  if (reader.tooDeep())
    std::cerr << "fetchora-cli: " << cli::callerPath(file) << ": nested deeper than " << util::JsonReader::depthLimit
              << " levels\n";
  else
    std::cerr << "fetchora-cli: " << cli::callerPath(file) << " is not a JSON document\n";
  return false;
}

int jsonCommand(const Args& args) {
  if (args.empty()) return usageError("FILE", "missing", "json FILE [PATH ...]");
  util::JsonReader reader;
  if (!parseJsonFile(args[0], reader)) return 1;
  for (std::size_t i = 1; i < args.size(); ++i) std::cout << reader.textAt(args[i]) << "\n";
  return 0;
}

int countCommand(const Args& args) {
  if (args.size() != 2) return countError(args, {"FILE", "PATH"}, "count FILE PATH");
  util::JsonReader reader;
  if (!parseJsonFile(args[0], reader)) return 1;
  std::cout << reader.countAt(args[1]) << "\n";
  return 0;
}

int matchCommand(const Args& args) {
  const char* line = "match PATTERN FILE";
  if (args.size() != 2) return countError(args, {"PATTERN", "FILE"}, line);
  // A pattern that is refused or does not compile is a usage error whatever the file holds.
  const util::RegexCaptureResult judged = util::regexCaptureResult(args[0], "", false);
  if (judged.outcome == util::RegexOutcome::Refused || judged.outcome == util::RegexOutcome::Invalid)
    return usageError(args[0], judged.problem, line);
  auto text = readFile(args[1]);
  if (!text) return 1;
  const util::RegexCaptureResult result = util::regexCaptureResult(args[0], *text, false);
  if (result.outcome != util::RegexOutcome::Searched) {
    std::cerr << "fetchora-cli: " << args[1] << ": " << result.problem << "\n";
    return 1;
  }
  std::cout << result.group << "\n";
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

// --run-dir as given, when it was; main() has entered it then.
std::optional<std::string> runDirFlag;
bool runDirEntered = false;

// The folder fetchora-cli lies in.
std::string programFolder() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

}  // namespace

bool enterRunDir() {
  if (runDirEntered) return true;
  // The run directory the window of the same folder would take: the program's own folder when it
  // is one, else the per-user run directory, laid out here as the window lays it out.
  const std::string programDir = programFolder();
  const util::runlocation::RunLocation location = util::runlocation::choose(programDir);
  if (location.installed) {
    const util::runlocation::Layout layout = util::runlocation::layOut(
        location.runDir, util::runlocation::installedFiles(programDir), util::runlocation::userDownloadFolder());
    if (!layout.problem.empty()) std::cerr << "fetchora-cli: " << layout.problem << "\n";
  }
  if (::chdir(location.runDir.c_str()) != 0) {
    const int error = errno;
    std::cerr << "fetchora-cli: cannot enter the run directory " << location.runDir << ": " << std::strerror(error)
              << " (--run-dir DIR names another)\n";
    return false;
  }
  runDirEntered = true;
  openLog();
  return true;
}

namespace {

}  // namespace

int usage(const std::string& line) {
  std::cerr << "usage: fetchora-cli " << line << "\n";
  return 2;
}

int usageError(const std::string& argument, const std::string& problem, const std::string& line) {
  std::cerr << "fetchora-cli: " << argument << ": " << problem << "\n";
  return usage(line);
}

std::string runDirNote() {
  return " (run directory " + currentRunDir() + "; --run-dir DIR names another)";
}

int failed(const std::string& reason) {
  std::cerr << "fetchora-cli: " << reason << "\n";
  return 1;
}

bool runDirReady(const std::vector<util::Tool>& tools) {
  if (!enterRunDir()) return false;
  if (const auto problem = core::Session::checkRunDir(currentRunDir(), tools, false)) {
    std::cerr << "fetchora-cli: " << problem->text << runDirNote() << "\n";
    return false;
  }
  return true;
}

std::string callerPath(const std::string& path) {
  if (path.empty() || path[0] == '/' || startFolder.empty()) return path;
  return (startFolder / path).lexically_normal().string();
}

std::optional<std::string> readInputFile(const std::string& given) {
  const std::string path = callerPath(given);
  util::FileText read = util::readFileAtMost(path);
  if (read.text) return std::move(read.text);
  if (read.error == EFBIG)
    std::cerr << "fetchora-cli: " << path << ": longer than " << util::inputFileLimitText
              << ", the most that is read\n";
  else
    std::cerr << "fetchora-cli: cannot read " << path << ": " << std::strerror(read.error) << "\n";
  return std::nullopt;
}

}  // namespace cli

namespace {

int runCommandLine(Args all) {
  std::optional<std::string>& runDirFlag = cli::runDirFlag;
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
      {"trust", [](const Args& a) { return cli::runTrustCommand(a, true); }},
      {"untrust", [](const Args& a) { return cli::runTrustCommand(a, false); }},
  };
  auto it = commands.find(all[0]);
  if (it == commands.end())
    return usageError(all[0], "unknown command", "[--run-dir DIR] COMMAND [ARGS] (see --help)");

  // Paths on the command line are the caller's; the tools' and task folders' paths are the run
  // directory's, which becomes the working directory: --run-dir's at once, the chosen one when a
  // command has read its arguments and needs it.
  std::error_code ec;
  cli::startFolder = std::filesystem::current_path(ec);
  if (runDirFlag) {
    if (::chdir(runDirFlag->c_str()) != 0) {
      const int error = errno;
      return usageError("--run-dir " + *runDirFlag, std::string("cannot enter the folder: ") + std::strerror(error),
                        "[--run-dir DIR] COMMAND [ARGS]");
    }
    cli::runDirEntered = true;
    cli::openLog();
  }
  return it->second(Args(all.begin() + 1, all.end()));
}

}  // namespace

int main(int argc, char** argv) {
  Args all(argv + 1, argv + argc);
  // --verbose stands before the command, on either side of --run-dir DIR.
  bool verbose = false;
  for (std::size_t at : {std::size_t{0}, std::size_t{2}}) {
    if (at == 2 && (all.empty() || all[0] != "--run-dir")) break;
    if (at < all.size() && all[at] == "--verbose") {
      verbose = true;
      all.erase(all.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    }
  }
  cli::startLog(Args(argv, argv + argc), verbose);
  return cli::endLog(runCommandLine(std::move(all)));
}
