#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/startupchecks.h"

namespace cli {

// Each command takes the arguments after its name and returns the exit code: 0 success, 1 failure
// (the reason on standard error), 2 bad arguments (usageError). Commands that use the run
// directory call enterRunDir (or runDirReady) once their arguments are read, and from then on take
// it from the working directory.
int runProxyCommand(const std::vector<std::string>& args);

// analyze --kind product|live FILE [--url URL]
int runAnalyzeCommand(const std::vector<std::string>& args);
// capture product|live [--port N]
int runCaptureCommand(const std::vector<std::string>& args);
// playlist URL
int runPlaylistCommand(const std::vector<std::string>& args);
// replay [--repair] [--save-parts] [--threads N] [--save-dir DIR] URL TITLE
int runReplayCommand(const std::vector<std::string>& args);
// cut SOURCE [--from T] [--to T] [--no-video] [--no-audio] [--name NAME] [--save-dir DIR]
int runCutCommand(const std::vector<std::string>& args);
// trust / untrust: the run directory's root in the user's NSS stores (~/.pki/nssdb, Firefox).
int runTrustCommand(const std::vector<std::string>& args, bool trust);

// Prints "usage: fetchora-cli LINE" to standard error and returns 2.
int usage(const std::string& line);
// Prints "fetchora-cli: ARGUMENT: PROBLEM" and then the usage line to standard error and returns 2.
// ARGUMENT is the argument as given ("--threads 0", "--bogus"), or the placeholder of a missing one.
int usageError(const std::string& argument, const std::string& problem, const std::string& line);

// Makes the run directory the working directory: --run-dir's (main() entered it already), else the
// program's own folder when it is a run directory, else the per-user one, laid out first as the
// window lays it out. False, after saying why on standard error, when it cannot be entered.
bool enterRunDir();

// Prints "fetchora-cli: REASON" to standard error and returns 1.
int failed(const std::string& reason);

// Said after a file missing from the run directory: which run directory it is, and how another is
// chosen (" (run directory DIR; --run-dir DIR names another)").
std::string runDirNote();

// The run directory's start-up checks for a command that runs tools there, after enterRunDir:
// false, after saying on standard error which tool is missing, when one of tools is; else
// Download/ is made if need be.
bool runDirReady(const std::vector<util::Tool>& tools);

// A path named on the command line, in full: a relative path is taken from the folder fetchora-cli
// was started in, not from the run directory.
std::string callerPath(const std::string& path);
// Such a file's whole text, read at once up to util::inputFileLimit; nullopt, after saying why on
// standard error, when it cannot be read or is longer.
std::optional<std::string> readInputFile(const std::string& path);

}  // namespace cli
