#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The checks that a start on a run directory makes before anything runs there; the window makes
// them all, fetchora-cli the ones its command needs.
namespace util {

struct StartupProblem {
  std::string title;
  std::string text;
};

// The run directory, scanned as GBK, holds a Chinese character (lead byte 0xB0-0xF7, trail byte
// 0xA1-0xFE) or a space. Full-width punctuation (lead byte below 0xB0) does not count.
bool locationRefused(std::string_view runDir);
StartupProblem locationProblem();

// The tools of Bin/, in the order they are looked for.
enum class Tool { Aria2c, Ffmpeg, Haltrec };
inline const std::vector<Tool> allTools{Tool::Aria2c, Tool::Ffmpeg, Tool::Haltrec};

// The first of tools (Bin/aria2c, Bin/ffmpeg, Bin/Haltrec) that is missing, with its warning.
std::optional<StartupProblem> missingTool(const std::string& runDir, const std::vector<Tool>& tools = allTools);

// Creates runDir/Download (one level) when it is not a directory yet.
void ensureDownloadFolder(const std::string& runDir);

}  // namespace util
