// fetchora-cli: the core of Fetchora on the command line, for power users and for tests.

#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/commands.h"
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
    "  capture PATTERN FILE     print group 1 of the first match of PATTERN in FILE\n"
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
    "\n"
    "Commands that use the run directory (Bin/, Download/, Bin/setting.ini, Bin/rules.ini) take the\n"
    "working directory, or DIR of --run-dir.\n"
    "\n"
    "Paths look like store.playUrlList[0].playUrl; an empty path is the whole document.\n";

using cli::usage;

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "fetchora-cli: cannot read " << path << "\n";
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int jsonCommand(const Args& args) {
  if (args.empty()) return usage("json FILE [PATH ...]");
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
  if (args.size() != 2) return usage("count FILE PATH");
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

int captureCommand(const Args& args) {
  if (args.size() != 2) return usage("capture PATTERN FILE");
  auto text = readFile(args[1]);
  if (!text) return 1;
  std::cout << util::regexCapture(args[0], *text, false) << "\n";
  return 0;
}

int scrambleCommand(const Args& args, int mode) {
  if (args.size() != 1) return usage(mode == 1 ? "scramble TEXT" : "unscramble TEXT");
  std::cout << clip::scrambleText(args[0], mode) << "\n";
  return 0;
}

}  // namespace

namespace cli {

int usage(const std::string& line) {
  std::cerr << "usage: fetchora-cli " << line << "\n";
  return 2;
}

}  // namespace cli

int main(int argc, char** argv) {
  Args all(argv + 1, argv + argc);
  if (all.size() >= 2 && all[0] == "--run-dir") {
    if (::chdir(all[1].c_str()) != 0) {
      std::cerr << "fetchora-cli: cannot enter " << all[1] << "\n";
      return 2;
    }
    all.erase(all.begin(), all.begin() + 2);
  }
  if (all.empty()) return usage("COMMAND [ARGS] (see --help)");
  if (all[0] == "--help" || all[0] == "-h" || all[0] == "help") {
    std::cout << helpText;
    return 0;
  }
  const std::map<std::string, std::function<int(const Args&)>> commands = {
      {"json", jsonCommand},
      {"count", countCommand},
      // "capture PATTERN FILE" cuts a text; "capture product|live [--port N]" captures a page.
      {"capture", [](const Args& a) {
         if (!a.empty() && (a[0] == "product" || a[0] == "live") && a.size() != 2) return cli::runCaptureCommand(a);
         return captureCommand(a);
       }},
      {"analyze", cli::runAnalyzeCommand},
      {"playlist", cli::runPlaylistCommand},
      {"replay", cli::runReplayCommand},
      {"cut", cli::runCutCommand},
      {"scramble", [](const Args& a) { return scrambleCommand(a, 1); }},
      {"unscramble", [](const Args& a) { return scrambleCommand(a, 0); }},
      {"proxy", cli::runProxyCommand},
  };
  auto it = commands.find(all[0]);
  if (it == commands.end()) return usage("COMMAND [ARGS] (unknown command " + all[0] + "; see --help)");
  return it->second(Args(all.begin() + 1, all.end()));
}
