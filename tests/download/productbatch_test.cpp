// The product batch: aria2c's progress read into the row, and a real aria2c fetching a list from a
// local site into Download/, then the list gone and the folder named after the product.

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "capture/pageanalysis.h"
#include "download/productbatch.h"
#include "tests/support/shopsite.h"
#include "util/plainfrontend.h"
#include "util/safename.h"

namespace fs = std::filesystem;
using shop_test::readFile;
using shop_test::writeFile;

namespace {

TEST(ProductProgress, CellTextsFollowAria2cNotices) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> cells;  // the cell after each piece; "-" leaves it unchanged
  };
  const std::vector<Case> cases = {
      {"announced then one by one",
       {"\n12/31 [NOTICE] Downloading 12 item(s)\n", "[NOTICE] Download complete: a\n",
        "[NOTICE] Download complete: b\n", "[NOTICE] Download complete: c\n"},
       {"-", "8.33 % (1 / 12)", "16.67 % (2 / 12)", "25 % (3 / 12)"}},
      {"two lines in one piece count twice",
       {"Downloading 8 item(s)\n", "Download complete: a\nDownload complete: b\n"},
       {"-", "25 % (2 / 8)"}},
      {"complete before any total", {"Download complete: a\n"}, {"100 % (0 / 0)"}},
      {"summary beyond the total stays at 100",
       {"Downloading 2 item(s)\n", "complete complete\n", "Status Legend:\n(OK):download completed.\n"},
       {"-", "100 % (2 / 2)", "100 % (2 / 2)"}},
      {"a lone carriage return is ignored", {"\r", "Downloading 4 item(s)", "complete"}, {"-", "-", "25 % (1 / 4)"}},
      {"unparsable total waits for a later one",
       {"Downloading many item(s)\n", "Downloading 8 item(s)\n", "complete\n"},
       {"-", "-", "12.5 % (1 / 8)"}},
      {"only lower-case complete opens the count, any case counts once open",
       {"Downloading 3 item(s)\n", "COMPLETE\n", "complete COMPLETE\n"},
       {"-", "-", "66.67 % (2 / 3)"}},
      {"the text between the markers must be the number", {"Downloading 3  item(s)\ncomplete"}, {"33.33 % (1 / 3)"}},
  };
  for (const Case& c : cases) {
    download::ProductProgress progress;
    ASSERT_EQ(c.pieces.size(), c.cells.size()) << c.name;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const auto cell = progress.feed(c.pieces[i]);
      EXPECT_EQ(cell.value_or("-"), c.cells[i]) << c.name << ", piece " << i;
    }
  }
}

TEST(ProductProgress, EachBatchStartsAtZero) {
  download::ProductProgress first;
  first.feed("Downloading 2 item(s)\ncomplete complete\n");
  download::ProductProgress second;
  EXPECT_EQ(second.itemTotal(), 0);
  EXPECT_EQ(second.itemsDone(), 0);
  EXPECT_EQ(second.feed("Downloading 4 item(s)\ncomplete\n").value(), "25 % (1 / 4)");
}

TEST(ProductBatch, CommandPieces) {
  EXPECT_EQ(download::productBatchCommand("1700000000000-123456"),
            (std::vector<std::string>{"Bin/aria2c", "-c", "--max-concurrent-downloads=5",
                                      "--input-file=Download/1700000000000-123456/1700000000000-123456.txt"}));
}

// A run directory with the real aria2c, entered for the test (the tools' paths are relative).
class Batch : public ::testing::Test {
protected:
  void SetUp() override {
    run_ = scratch_.path / "run dir";
    fs::create_directories(run_ / "Bin");
    fs::create_directories(run_ / "Download");
    fs::create_symlink(fs::path(FETCHORA_DIST_DIR) / "Bin" / "aria2c", run_ / "Bin" / "aria2c");
    oldDir_ = fs::current_path();
    fs::current_path(run_);
    fs::create_directories(scratch_.path / "site");
  }
  void TearDown() override { fs::current_path(oldDir_); }

  // Serves file as /name from the site and returns its 127.0.0.1 address.
  std::string serve(const std::string& name, const std::string& bytes) {
    writeFile(scratch_.path / "site" / name, bytes);
    if (!site_) site_ = std::make_unique<shop_test::Site>(scratch_.path / "site");
    return "http://127.0.0.1:" + std::to_string(site_->port()) + "/" + name;
  }

  // Writes the list of entries for a new row with this product name, as the page analysis does.
  int prepare(util::PlainFrontend& frontend, const std::string& taskId, const std::string& name,
              const std::vector<capture::BatchEntry>& entries) {
    writeFile(run_ / "Download" / taskId / (taskId + ".txt"), capture::aria2cList(entries, taskId));
    return frontend.taskList(util::ListKind::Goods)
        .addRow({"", "产品图", "https://shop.test/goods.html", "", name, "准备中...", "", "图片", taskId, "77"});
  }

  shop_test::ScratchDir scratch_;
  fs::path run_;
  fs::path oldDir_;
  std::unique_ptr<shop_test::Site> site_;
};

TEST_F(Batch, FetchesEveryEntryRemovesTheListAndNamesTheFolder) {
  const std::string taskId = "1700000000000-000001";
  std::vector<capture::BatchEntry> entries;
  std::vector<std::pair<std::string, std::string>> expected;  // relative path, bytes
  const char* folders[] = {"MainImages", "MainImages", "Videos", "Videos", "Description"};
  for (int i = 0; i < 5; ++i) {
    const std::string bytes = shop_test::mediaBytes(i, 1000 + i * 70'000);
    const std::string name = std::to_string(i + 1) + ".bin";
    entries.push_back({serve("m" + std::to_string(i) + ".bin", bytes), folders[i], name});
    expected.push_back({std::string(folders[i]) + "/" + name, bytes});
  }
  util::PlainFrontend frontend(run_.string());
  const int row = prepare(frontend, taskId, "好物 №1", entries);

  download::downloadProductBatch(frontend, taskId, row);

  const fs::path folder = run_ / "Download" / "好物 №1";
  for (const auto& [path, bytes] : expected) EXPECT_EQ(readFile(folder / path), bytes) << path;
  EXPECT_EQ(shop_test::filesBelow(folder).size(), expected.size());
  EXPECT_FALSE(fs::exists(run_ / "Download" / taskId));
  auto& list = frontend.memoryList(util::ListKind::Goods);
  EXPECT_EQ(list.cell(row, 5), "下载完成");
  EXPECT_EQ(list.cell(row, 6), "100 % (5 / 5)");
  const auto texts = frontend.statusTexts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "开始下载视频、图片等文件...");
  EXPECT_EQ(texts[1], "已全部下载完成, 文件保存在：" + folder.string());
  EXPECT_EQ(frontend.notices(), 1);
}

TEST_F(Batch, ATakenOrHostileNameLeavesEverythingInsideDownload) {
  struct Case {
    std::string name;
    bool taken;  // a folder of that name is already there
  };
  const std::vector<Case> cases = {
      {"已有的产品", true},         {"../../escaped", false}, {"a/b\\c", false},      {"..", false},
      {"\x1b[31mred\x07\n", false}, {std::string(300, 'x'), false}, {"", false},
  };
  const std::string bytes = shop_test::mediaBytes(9, 4000);
  const std::string address = serve("one.jpg", bytes);
  int n = 0;
  for (const Case& c : cases) {
    const std::string taskId = "1700000000000-10000" + std::to_string(n++);
    const std::string safe = util::safeFileName(c.name);
    if (c.taken) fs::create_directories(run_ / "Download" / safe);
    util::PlainFrontend frontend(run_.string());
    const int row = prepare(frontend, taskId, c.name, {{address, "MainImages", "1.jpg"}});

    download::downloadProductBatch(frontend, taskId, row);

    const fs::path folder = run_ / "Download" / (c.taken ? taskId : safe);
    EXPECT_EQ(readFile(folder / "MainImages" / "1.jpg"), bytes) << c.name;
    EXPECT_EQ(frontend.statusText(), "已全部下载完成, 文件保存在：" + folder.string()) << c.name;
    EXPECT_EQ(frontend.memoryList(util::ListKind::Goods).cell(row, 5), "下载完成");
    fs::remove_all(folder);
  }
  // Nothing but Bin/ and the empty taken folder outside Download/ or beside the run directory.
  EXPECT_EQ(shop_test::filesBelow(run_), std::vector<std::string>{});
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(scratch_.path)) top.push_back(entry.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"run dir", "site"}));
}

TEST_F(Batch, WithoutAria2cTheRowStillEnds) {
  fs::remove(run_ / "Bin" / "aria2c");
  const std::string taskId = "1700000000000-200000";
  util::PlainFrontend frontend(run_.string());
  const int row = prepare(frontend, taskId, "无", {{"http://127.0.0.1:9/a.jpg", "MainImages", "1.jpg"}});
  download::downloadProductBatch(frontend, taskId, row);
  EXPECT_EQ(frontend.memoryList(util::ListKind::Goods).cell(row, 5), "下载完成");
  EXPECT_EQ(frontend.memoryList(util::ListKind::Goods).cell(row, 6), "");
  EXPECT_TRUE(fs::is_directory(run_ / "Download" / "无"));
  EXPECT_FALSE(fs::exists(run_ / "Download" / "无" / (taskId + ".txt")));
}

}  // namespace
