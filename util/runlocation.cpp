#include "util/runlocation.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "util/text.h"

namespace util::runlocation {

namespace fs = std::filesystem;

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The first executable NAME on PATH, else /usr/bin/NAME (the link then dangles, and start-up says
// which tool is missing).
std::string systemTool(const std::string& name) {
  std::string_view path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  while (!path.empty()) {
    const std::size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;  // a relative PATH entry would follow the run directory
    const std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/" + name;
}

// Makes link point at target: a missing entry becomes the link, a link elsewhere (or dangling) is
// pointed anew, a file or folder of the user's own stays. False when the link cannot be made.
bool ensureLink(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(link, ec);
  if (fs::is_symlink(status)) {
    if (fs::read_symlink(link, ec) == target && !ec) return true;
    fs::remove(link, ec);
  } else if (fs::exists(status)) {
    return true;
  }
  fs::create_symlink(target, link, ec);
  return !ec;
}

}  // namespace

RunLocation choose(const std::string& programDir) {
  std::error_code ec;
  if (fs::is_directory(fs::path(programDir) / "Bin", ec) && ::access(programDir.c_str(), W_OK) == 0)
    return {programDir, false};
  std::string dataHome = environment("XDG_DATA_HOME");
  if (dataHome.empty() || dataHome[0] != '/') dataHome = environment("HOME") + "/.local/share";
  return {dataHome + "/fetchora", true};
}

InstalledFiles installedFiles(const std::string& programDir) {
  const fs::path bin(programDir);
  // The package's paths, relative to its bin/ folder, as the build installs them.
  return {(bin / FETCHORA_DATA_FROM_BIN).lexically_normal().string(),
          (bin / FETCHORA_HALTREC_FROM_BIN).lexically_normal().string()};
}

Layout layOut(const std::string& runDir, const InstalledFiles& files, const std::string& downloadFolder) {
  Layout layout;
  const fs::path run(runDir), bin = run / "Bin", data(files.dataDir);
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) {
    layout.problem = "cannot create " + bin.string() + ": " + ec.message();
    return layout;
  }
  auto link = [&](const std::string& name, const fs::path& target) {
    if (!ensureLink(bin / name, target) && layout.problem.empty())
      layout.problem = "cannot link " + (bin / name).string();
  };
  for (const char* tool : {"aria2c", "ffmpeg", "ffprobe"}) link(tool, systemTool(tool));
  link("Haltrec", files.haltrec);
  // The package's own files are linked, so that an update of the package reaches them.
  for (const char* name : {"bgMusic.wav", "certificate-help.html"}) link(name, data / name);
  // The rules are the user's to edit: a copy, made once.
  if (!fs::exists(fs::symlink_status(bin / "rules.ini", ec))) {
    fs::copy_file(data / "rules.ini", bin / "rules.ini", ec);
    if (ec && layout.problem.empty()) layout.problem = "cannot copy " + (data / "rules.ini").string();
  }

  // Download/ is where a person looks for downloads: the user's download folder's Fetchora.
  const fs::path download = run / "Download";
  const fs::file_status status = fs::symlink_status(download, ec);
  if (!fs::exists(status)) fs::create_symlink(fs::path(downloadFolder) / "Fetchora", download, ec);
  if (fs::is_symlink(fs::symlink_status(download, ec))) {
    fs::path target = fs::read_symlink(download, ec);
    if (target.is_relative()) target = run / target;
    fs::create_directories(target, ec);  // the folder may have been removed since
  }
  return layout;
}

std::string userDownloadFolder() {
  // XDG's user-dirs.dirs holds shell assignments of the form XDG_DOWNLOAD_DIR="$HOME/Downloads":
  // a quoted path, absolute or starting with $HOME; anything else is ignored, as xdg-user-dir does.
  const std::string home = environment("HOME");
  std::string config = environment("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') config = home + "/.config";
  std::ifstream file(config + "/user-dirs.dirs", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string found;
  for (const std::string_view raw : util::textLines(text)) {
    const std::string_view line = util::trimmed(raw);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    if (line.substr(0, key.size()) != key || line.size() < key.size() + 1 || line.back() != '"') continue;
    const std::string_view value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.substr(0, 5) == "$HOME" && (value.size() == 5 || value[5] == '/'))
      found = home + std::string(value.substr(5));
    else if (!value.empty() && value[0] == '/')
      found = std::string(value);
  }
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  return found.empty() ? home + "/Downloads" : found;
}

}  // namespace util::runlocation
