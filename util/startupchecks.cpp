#include "util/startupchecks.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <utility>

#include "util/fileutil.h"
#include "util/text.h"

namespace util {

bool locationRefused(std::string_view runDir) {
  if (runDir.find(' ') != std::string_view::npos) return true;
  const std::string gbk = utf8ToGbk(runDir);
  std::size_t at = 0;
  while (at + 1 < gbk.size()) {
    const auto lead = static_cast<unsigned char>(gbk[at]);
    const auto trail = static_cast<unsigned char>(gbk[at + 1]);
    if (lead >= 0xB0 && lead <= 0xF7 && trail >= 0xA1 && trail <= 0xFE) return true;
    at += (lead & 0x80) && (trail & 0x80) ? 2 : 1;
  }
  return false;
}

StartupProblem locationProblem() {
  return {"初始化错误",
          "程序不能放在含有中文 空格及特殊字符的目录中，也不能放在桌面，会导致无法下载或合并视频！\n"
          "推荐放在如~/fetchora 这样的目录中。"};
}

std::optional<StartupProblem> missingTool(const std::string& runDir, const std::vector<Tool>& tools) {
  struct Known {
    Tool tool;
    const char* file;
    StartupProblem problem;
  };
  const std::array<Known, 3> known{{
      {Tool::Aria2c, "/Bin/aria2c", {"程序文件缺失", "Bin/aria2c文件不存在，请保持程序文件的完整性!"}},
      {Tool::Ffmpeg, "/Bin/ffmpeg", {"提示", "启动失败！/Bin/ffmpeg 文件不存在"}},
      {Tool::Haltrec, "/Bin/Haltrec", {"提示", "启动失败！/Bin/Haltrec 文件不存在"}},
  }};
  for (const Known& each : known)
    if (std::find(tools.begin(), tools.end(), each.tool) != tools.end() && !pathExists(runDir + each.file))
      return each.problem;
  return std::nullopt;
}

void ensureDownloadFolder(const std::string& runDir) {
  const std::string folder = runDir + "/Download";
  if (isDirectory(folder)) return;
  std::error_code ec;
  std::filesystem::create_directory(folder, ec);
}

}  // namespace util
