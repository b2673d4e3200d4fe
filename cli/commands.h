#pragma once

#include <string>
#include <vector>

namespace cli {

// Each command takes the arguments after its name and returns the exit code: 0 success, 1 failure,
// 2 bad arguments. Commands that use the run directory take it from the working directory.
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

// Prints "usage: fetchora-cli LINE" to standard error and returns 2.
int usage(const std::string& line);

}  // namespace cli
