// The save folder read from Bin/setting.ini: what the status bar is told when it cannot be used, and
// when the run directory's own Download/ cannot take files either.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "util/settings.h"

namespace fs = std::filesystem;

namespace {

TEST(SaveFolderNote, SaysWhatCannotBeWritten) {
  char pattern[] = "/tmp/fetchora-settings-XXXXXX";
  const fs::path run = ::mkdtemp(pattern);
  fs::create_directories(run / "Bin");
  const std::string download = (run / "Download").string();
  struct Case {
    const char* name;
    std::string value;
    bool downloadWritable;
    std::string note;
  };
  const std::string missing = (run / "Bin" / "setting.ini" / "videos").string();
  const Case cases[] = {
      {"usable", (run / "saved").string(), true, ""},
      {"empty, Download fine", "", true, "未设置保存目录，已改用：" + download},
      {"unusable, Download fine", missing, true, "保存目录不可用：" + missing + "，已改用：" + download},
      {"empty, Download a file", "", false, "保存目录无法写入：" + download},
      {"Download itself, a file", download, false, "保存目录无法写入：" + download},
      {"unusable, Download a file", missing, false, "保存目录不可用：" + missing + "，保存目录无法写入：" + download},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(run / "Download");
    if (c.downloadWritable)
      fs::create_directories(run / "Download");
    else
      std::ofstream(run / "Download") << "not a folder";
    std::ofstream(run / "Bin" / "setting.ini") << "[Setting]\npubSaveDir=" << c.value << "\n";
    util::Settings settings(run.string());
    settings.load();
    EXPECT_EQ(settings.loadNote(), c.note);
  }
  fs::remove_all(run);
}

}  // namespace
