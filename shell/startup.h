#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The window program's start before the window is used: its command line, its display and its
// caption. The checks of the run directory are the core's (util/startupchecks.h).
namespace shell::startup {

// "1.0.0.0" gives "1.0": a version of exactly four parts shows its first two, any other its whole.
std::string versionText(std::string_view fileVersion);

// The window caption: the design-time caption, " - V", the version text and the copyright notice.
std::string caption(std::string_view designCaption, std::string_view fileVersion);

// What the command line asks for before any window exists.
enum class Request { Window, Help, Version, Bad };
struct CommandLine {
  Request request = Request::Window;
  std::string badArgument;  // for Bad: the argument as given
  std::string problem;      // for Bad: what is wrong with it
  std::vector<std::string> links;  // the http(s) links given, in their order
};
// --help (-h) and --version are the program's own, wherever they stand. Qt's own options
// (-platform NAME, -style=NAME, --reverse, ...) go on to Qt, and everything after --webEngineArgs
// to QtWebEngine; an argument that begins with http:// or https:// is a link. Anything else (an
// unknown option, a value an option does not take, a file name) is Bad.
CommandLine readCommandLine(int argc, const char* const argv[]);
// The usage line that follows a bad argument's message.
std::string usageLine();
std::string helpText();
std::string versionLine();  // "Fetchora " and the project's version

// Empty when a display can be reached (or Qt is told which platform to use); else the one-line
// reason why the window cannot open.
std::string displayProblem(int argc, const char* const argv[]);

}  // namespace shell::startup
