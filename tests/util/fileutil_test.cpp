#include "util/fileutil.h"

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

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
