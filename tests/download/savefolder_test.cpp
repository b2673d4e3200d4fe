// Finished files go to the save folder under the user's name, and stay beside themselves under
// that name when the folder cannot take them.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "download/savefolder.h"

namespace fs = std::filesystem;

namespace {

// Runs saveToFolder against real files in a fresh temporary directory for each test, so no case
// sees another's leftovers. SetUp lays out a finished download and a regular file that can stand
// in a folder's way. The tests then compare the returned path and inFolder flag with what is on
// disk.
class SaveFolder : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/fetchora-savefolder-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ / "Download");
    std::ofstream(root_ / "Download" / "1700000000000-123456.mp4") << "media";
    std::ofstream(root_ / "plain-file") << "not a folder";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string source() const { return (root_ / "Download" / "1700000000000-123456.mp4").string(); }
  fs::path root_;
};

TEST_F(SaveFolder, MovesUnderTheChosenNameAndMakesTheFolder) {
  const download::SaveResult first = download::saveToFolder(source(), (root_ / "saved" / "deep").string(), "直播.mp4");
  EXPECT_TRUE(first.inFolder);
  EXPECT_EQ(first.path, (root_ / "saved" / "deep" / "直播.mp4").string());
  // The first save moved the source away; a second one under the same name must yield "直播
  // (1).mp4", not overwrite.
  std::ofstream(source()) << "second";
  const download::SaveResult second = download::saveToFolder(source(), (root_ / "saved" / "deep").string(), "直播.mp4");
  EXPECT_EQ(second.path, (root_ / "saved" / "deep" / "直播 (1).mp4").string());
  EXPECT_FALSE(fs::exists(source()));
}

TEST_F(SaveFolder, AFolderThatCannotBeMadeKeepsTheFileAndItsName) {
  // A directory cannot be created beneath a regular file, whatever the user's permissions; the
  // other case is an empty folder name.
  for (const std::string& folder : {(root_ / "plain-file" / "sub").string(), std::string()}) {
    std::ofstream(source()) << "media";
    const download::SaveResult result = download::saveToFolder(source(), folder, "回放.mp4");
    EXPECT_FALSE(result.inFolder) << folder;
    EXPECT_TRUE(fs::exists(result.path)) << result.path;
    EXPECT_EQ(fs::path(result.path).parent_path(), root_ / "Download");
    // Only the prefix is compared, because the first pass leaves its file in Download and the
    // second may need a different name.
    EXPECT_TRUE(fs::path(result.path).filename().string().starts_with("回放")) << result.path;
    EXPECT_EQ(download::unwritableFolderText(result), "保存目录无法写入：" + folder + "，文件留在：" + result.path);
  }
}

}  // namespace
