#include "shell/startup.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "util/fileutil.h"
#include "util/text.h"

namespace shell::startup {

std::string versionText(std::string_view fileVersion) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = fileVersion.find('.', begin);
    parts.push_back(fileVersion.substr(begin, dot == std::string_view::npos ? dot : dot - begin));
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  if (parts.size() == 4) return std::string(parts[0]) + "." + std::string(parts[1]);
  return std::string(fileVersion);
}

std::string caption(std::string_view designCaption, std::string_view fileVersion) {
  return std::string(designCaption) + " - V" + versionText(fileVersion) +
         " 请尊重视频作者版权,严禁非法使用！";
}

bool locationRefused(std::string_view runDir) {
  if (runDir.find(' ') != std::string_view::npos) return true;
  const std::string gbk = util::utf8ToGbk(runDir);
  std::size_t at = 0;
  while (at + 1 < gbk.size()) {
    const auto lead = static_cast<unsigned char>(gbk[at]);
    const auto trail = static_cast<unsigned char>(gbk[at + 1]);
    if (lead >= 0xB0 && lead <= 0xF7 && trail >= 0xA1 && trail <= 0xFE) return true;
    at += (lead & 0x80) && (trail & 0x80) ? 2 : 1;
  }
  return false;
}

Problem locationProblem() {
  return {"初始化错误",
          "程序不能放在含有中文 空格及特殊字符的目录中，也不能放在桌面，会导致无法下载或合并视频！\n"
          "推荐放在如~/quorvel 这样的目录中。"};
}

std::optional<Problem> missingTool(const std::string& runDir) {
  const std::array<std::pair<const char*, Problem>, 3> tools{{
      {"/Bin/aria2c", {"程序文件缺失", "Bin/aria2c文件不存在，请保持程序文件的完整性!"}},
      {"/Bin/ffmpeg", {"提示", "启动失败！/Bin/ffmpeg 文件不存在"}},
      {"/Bin/Haltrec", {"提示", "启动失败！/Bin/Haltrec 文件不存在"}},
  }};
  for (const auto& [file, problem] : tools)
    if (!util::pathExists(runDir + file)) return problem;
  return std::nullopt;
}

void ensureDownloadFolder(const std::string& runDir) {
  const std::string folder = runDir + "/Download";
  if (util::isDirectory(folder)) return;
  std::error_code ec;
  std::filesystem::create_directory(folder, ec);
}

}  // namespace shell::startup
