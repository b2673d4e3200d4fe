#include "util/fileutil.h"

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "util/settings.h"

namespace fs = std::filesystem;

namespace {

class FileUtil : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("fetchora-fileutil-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(FileUtil, EnsureDirectoryCreatesEveryMissingLevel) {
  const std::string deep = (root_ / "a" / "b").string();
  EXPECT_TRUE(util::ensureDirectory(deep));
  EXPECT_TRUE(util::isDirectory((root_ / "a").string()));
  EXPECT_TRUE(util::isDirectory(deep));
  EXPECT_TRUE(util::ensureDirectory(deep + "/"));  // already there
  EXPECT_TRUE(util::ensureDirectory((root_ / "下载 目录").string()));
}

TEST_F(FileUtil, TellsFilesDirectoriesAndFailures) {
  const std::string file = (root_ / "f.txt").string();
  std::ofstream(file) << "x";
  EXPECT_TRUE(util::pathExists(file));
  EXPECT_FALSE(util::isDirectory(file));
  EXPECT_TRUE(util::pathExists(root_.string()));
  EXPECT_FALSE(util::pathExists((root_ / "none").string()));
  EXPECT_FALSE(util::pathExists(""));
  EXPECT_FALSE(util::ensureDirectory(file + "/sub"));  // a file stands in the way
  EXPECT_FALSE(util::ensureDirectory(""));
  // A link whose target is gone names no file: a tool linked from Bin/ that was removed is missing.
  fs::create_symlink(root_ / "gone", root_ / "link");
  EXPECT_FALSE(util::pathExists((root_ / "link").string()));
}

}  // namespace

namespace {

// An installed program's Download/ is a link to the user's folder: the texts name that folder.
TEST_F(FileUtil, TheDownloadFolderAsTheUserKnowsIt) {
  const fs::path portable = root_ / "portable";
  fs::create_directories(portable / "Download");
  const fs::path installed = root_ / "installed";
  const fs::path user = root_ / "home" / "下载" / "Fetchora";
  fs::create_directories(installed);
  fs::create_directories(user);
  fs::create_directory_symlink(user, installed / "Download");
  const std::string p = portable.string(), i = installed.string(), u = fs::canonical(user).string();
  EXPECT_EQ(util::downloadFolder(p), p + "/Download");
  EXPECT_EQ(util::downloadFolder(i), u);
  const struct {
    std::string runDir, path, shown;
  } cases[] = {
      {i, i + "/Download", u},
      {i, i + "/Download/保温杯 500ml", u + "/保温杯 500ml"},
      {i, i + "/Downloads/x", i + "/Downloads/x"},  // another folder that only begins alike
      {i, i + "/Bin/setting.ini", i + "/Bin/setting.ini"},
      {i, "/elsewhere/Download/x", "/elsewhere/Download/x"},
      {p, p + "/Download/x.mp4", p + "/Download/x.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::userPath(c.runDir, c.path), c.shown) << c.path;
  // The save folder's default is that folder too.
  EXPECT_EQ(util::Settings(i).defaultSaveDir(), u);
  EXPECT_EQ(util::Settings(p).defaultSaveDir(), p + "/Download");
}

}  // namespace
