#pragma once

#include <optional>
#include <string>
#include <string_view>

// The checks that start-up makes before the window is used; each one can end the program.
namespace shell::startup {

struct Problem {
  std::string title;
  std::string text;
};

// "1.0.0.0" gives "1.0": a version of exactly four parts shows its first two, any other its whole.
std::string versionText(std::string_view fileVersion);

// The window caption: the design-time caption, " - V", the version text and the copyright notice.
std::string caption(std::string_view designCaption, std::string_view fileVersion);

// The run directory, scanned as GBK, holds a Chinese character (lead byte 0xB0-0xF7, trail byte
// 0xA1-0xFE) or a space. Full-width punctuation (lead byte below 0xB0) does not count.
bool locationRefused(std::string_view runDir);
Problem locationProblem();

// The first of Bin/aria2c, Bin/ffmpeg and Bin/Haltrec that is missing, with its warning.
std::optional<Problem> missingTool(const std::string& runDir);

// Creates runDir/Download (one level) when it is not a directory yet.
void ensureDownloadFolder(const std::string& runDir);

// What the command line asks for before any window exists.
enum class Request { Window, Help, Version, Bad };
struct CommandLine {
  Request request = Request::Window;
  std::string badArgument;  // for Bad: the argument as given
};
// --help (-h) and --version are the program's own, wherever they stand; Qt's own options
// (-platform NAME, -style NAME, ...) go on to Qt; anything else beginning with "--" is Bad.
CommandLine readCommandLine(int argc, const char* const argv[]);
std::string helpText();
std::string versionLine();  // "Fetchora " and the project's version

// Empty when a display can be reached (or Qt is told which platform to use); else the one-line
// reason why the window cannot open.
std::string displayProblem(int argc, const char* const argv[]);

}  // namespace shell::startup
