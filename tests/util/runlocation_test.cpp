// Where the window program and fetchora-cli keep their run directory: its own folder when that is a run directory,
// else one per user, laid out at the first start and mended at every later one.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "util/runlocation.h"

namespace fs = std::filesystem;
namespace rl = util::runlocation;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RunLocation : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("fetchora-runlocation-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    oldHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::setenv("HOME", oldHome_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    fs::permissions(root_, fs::perms::owner_all);
    fs::remove_all(root_);
  }

  fs::path root_;
  std::string oldPath_, oldHome_;
};

TEST_F(RunLocation, ChooseTakesTheProgramsFolderOnlyWhenItIsARunDirectory) {
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  const fs::path portable = root_ / "portable", system = root_ / "usr" / "bin";
  fs::create_directories(portable / "Bin");
  fs::create_directories(system);
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(rl::choose(portable.string()).runDir, portable.string());
  EXPECT_TRUE(!rl::choose(portable.string()).installed);
  const rl::RunLocation installed = rl::choose(system.string());
  EXPECT_TRUE(installed.installed);
  EXPECT_EQ(installed.runDir, (root_ / "home" / ".local" / "share" / "fetchora").string());
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  EXPECT_EQ(rl::choose(system.string()).runDir, (root_ / "data" / "fetchora").string());
  // A relative XDG_DATA_HOME is to be ignored, as the XDG rules say.
  ::setenv("XDG_DATA_HOME", "data", 1);
  EXPECT_EQ(rl::choose(system.string()).runDir, (root_ / "home" / ".local" / "share" / "fetchora").string());
  if (::geteuid() == 0) GTEST_SKIP() << "root may write every folder: the read-only portable case cannot be made here";
  fs::permissions(portable, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(rl::choose(portable.string()).installed);
  fs::permissions(portable, fs::perms::owner_all);
}

TEST_F(RunLocation, InstalledFilesAreFoundFromTheProgramsFolder) {
  const rl::InstalledFiles files = rl::installedFiles("/usr/bin");
  EXPECT_EQ(files.dataDir, std::string("/usr/share/fetchora"));
  EXPECT_EQ(files.haltrec, std::string("/usr/lib/fetchora/Haltrec"));
}

TEST_F(RunLocation, LayOutMakesTheRunDirectoryAndMendsIt) {
  // The package's files and the system's tools, in folders of the test's own.
  const fs::path share = root_ / "share", tools = root_ / "tools", run = root_ / "run", downloads = root_ / "Downloads";
  writeFile(share / "rules.ini", "[capture]\n");
  writeFile(share / "bgMusic.wav", "RIFF");
  writeFile(share / "certificate-help.html", "<html>");
  writeFile(root_ / "lib" / "Haltrec", "stop tool");
  for (const char* tool : {"aria2c", "ffmpeg", "ffprobe"}) {
    writeFile(tools / tool, "#!/bin/sh\n");
    fs::permissions(tools / tool, fs::perms::owner_all);
  }
  ::setenv("PATH", ("relative/dir:" + tools.string() + ":/usr/bin").c_str(), 1);
  const rl::InstalledFiles files{share.string(), (root_ / "lib" / "Haltrec").string()};

  EXPECT_EQ(rl::layOut(run.string(), files, downloads.string()).problem, std::string());
  const struct {
    const char* entry;
    fs::path target;
  } links[] = {{"Bin/aria2c", tools / "aria2c"},         {"Bin/ffmpeg", tools / "ffmpeg"},
               {"Bin/ffprobe", tools / "ffprobe"},       {"Bin/Haltrec", root_ / "lib" / "Haltrec"},
               {"Bin/bgMusic.wav", share / "bgMusic.wav"}, {"Bin/certificate-help.html", share / "certificate-help.html"},
               {"Download", downloads / "Fetchora"}};
  for (const auto& link : links) {
    EXPECT_TRUE(fs::is_symlink(run / link.entry)) << link.entry;
    EXPECT_EQ(fs::read_symlink(run / link.entry), link.target);
  }
  EXPECT_TRUE(fs::is_directory(downloads / "Fetchora"));
  EXPECT_TRUE(!fs::is_symlink(run / "Bin" / "rules.ini"));
  EXPECT_EQ(readFile(run / "Bin" / "rules.ini"), std::string("[capture]\n"));

  // The user's edits and own files stay; a tool that moved, a link that dangles and a removed
  // download folder are mended at the next start.
  writeFile(run / "Bin" / "rules.ini", "[capture]\ndecryptHosts=mine.example\n");
  fs::remove(run / "Bin" / "ffmpeg");
  writeFile(run / "Bin" / "ffmpeg", "my own ffmpeg");
  fs::remove(run / "Bin" / "aria2c");
  fs::create_symlink(root_ / "gone" / "aria2c", run / "Bin" / "aria2c");
  fs::remove_all(downloads);
  EXPECT_EQ(rl::layOut(run.string(), files, downloads.string()).problem, std::string());
  EXPECT_EQ(readFile(run / "Bin" / "rules.ini"), std::string("[capture]\ndecryptHosts=mine.example\n"));
  EXPECT_EQ(readFile(run / "Bin" / "ffmpeg"), std::string("my own ffmpeg"));
  EXPECT_EQ(fs::read_symlink(run / "Bin" / "aria2c"), tools / "aria2c");
  EXPECT_TRUE(fs::is_directory(downloads / "Fetchora"));

  // A Download folder of the user's own stays a folder.
  const fs::path other = root_ / "other";
  fs::create_directories(other / "Download");
  EXPECT_EQ(rl::layOut(other.string(), files, downloads.string()).problem, std::string());
  EXPECT_TRUE(!fs::is_symlink(other / "Download"));
}

TEST_F(RunLocation, DownloadFolderFollowsXdgUserDirs) {
  const fs::path home = root_ / "home2";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(rl::userDownloadFolder(), (home / "Downloads").string());
  writeFile(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  EXPECT_EQ(rl::userDownloadFolder(), (home / "下载").string());
  // XDG_CONFIG_HOME holds the file when it is set; an absolute path stands as written.
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  writeFile(root_ / "config" / "user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"/srv/downloads/\"\n");
  EXPECT_EQ(rl::userDownloadFolder(), "/srv/downloads");
}

}  // namespace
