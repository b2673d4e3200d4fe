// The product batch: aria2c's progress read into the row, and a real aria2c fetching a list from a
// local site into Download/, then the list gone and the folder named after the product.

#include <filesystem>
#include <map>
#include <memory>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "download/productbatch.h"
#include "download/taskjournal.h"
#include "tests/support/cachedmedia.h"
#include "tests/support/shopsite.h"
#include "tests/support/smalldisk.h"
#include "tests/support/wait.h"
#include "tests/util/localserver.h"
#include "util/plainfrontend.h"
#include "util/safename.h"

namespace fs = std::filesystem;
using shop_test::readFile;
using shop_test::writeFile;

namespace {

// Runs each case through one ProductProgress, since pieces of aria2c output build on what came
// before. The table fixes how a cell is derived: finished files over the announced total, as a
// percentage with at most two decimals and no trailing zeros, so 1 of 12 gives "8.33 %", 3 of 12
// gives "25 %" and 1 of 8 gives "12.5 %".
TEST(ProductProgress, CellTextsFollowAria2cNotices) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> cells;  // the cell after each piece; "-" leaves it unchanged
  };
  // Three rules are easy to break here. A completion seen before any total gives 100 % (0 / 0)
  // instead of dividing by zero. A third completion for a total of 2 is held at 2 / 2. A notice
  // counts as soon as its text is recognisable, even without its line end, so "Download complete:
  // b" counts at once and the "\n" in the next piece must not count it again.
  const std::vector<Case> cases = {
      {"announced then one by one",
       {"\n12/31 [NOTICE] Downloading 12 item(s)\n", "[NOTICE] Download complete: a\n",
        "[NOTICE] Download complete: b\n", "[NOTICE] Download complete: c\n"},
       {"-", "8.33 % (1 / 12)", "16.67 % (2 / 12)", "25 % (3 / 12)"}},
      {"two lines in one piece count twice",
       {"Downloading 8 item(s)\n", "Download complete: a\nDownload complete: b\n"},
       {"-", "25 % (2 / 8)"}},
      {"complete before any total", {"Download complete: a\n"}, {"100 % (0 / 0)"}},
      {"finished files beyond the total stay at 100, the closing legend counts nothing",
       {"Downloading 2 item(s)\n", "Download complete: a\nDownload complete: b\nDownload complete: c\n",
        "Status Legend:\n(OK):download completed.(ERR):error occurred.\n"},
       {"-", "100 % (2 / 2)", "-"}},
      {"a lone carriage return is ignored",
       {"\r", "Downloading 4 item(s)", "Download complete: a"},
       {"-", "-", "25 % (1 / 4)"}},
      {"unparsable total waits for a later one",
       {"Downloading many item(s)\n", "Downloading 8 item(s)\n", "Download complete: a\n"},
       {"-", "-", "12.5 % (1 / 8)"}},
      {"failed, already present and summary lines count nothing",
       {"Downloading 3 item(s)\n", "[NOTICE] Download GID#e5c11825f7490580 not complete: Download/T/M/3.bin\n",
        "[NOTICE] GID#c61739f14f8a44d1 - Download has already completed: Download/T/M/1.bin\n"
        "[\x1b[1;32mNOTICE\x1b[0m] Download complete: Download/T/M/1.bin\n",
        "363803|OK  |   1.1MiB/s|Download/T/M/1.bin\n(OK):download completed.\n", "COMPLETE complete\n"},
       {"-", "-", "33.33 % (1 / 3)", "-", "-"}},
      {"a notice split across pieces counts once",
       {"Downloading 2 item(s)\n[NOTICE] Download comp", "lete: a\n", "Download complete: b", "\n"},
       {"-", "50 % (1 / 2)", "100 % (2 / 2)", "-"}},
      {"the text between the markers must be the number",
       {"Downloading 3  item(s)\nDownload complete: a"},
       {"33.33 % (1 / 3)"}},
  };
  for (const Case& c : cases) {
    // A new object for each case, because the total, the count and any half-read line carry over
    // from one feed to the next.
    download::ProductProgress progress;
    // Stops the test on a mistyped case before the loop reads c.cells beyond its end.
    ASSERT_EQ(c.pieces.size(), c.cells.size()) << c.name;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // feed returns a text only when the cell should change. No value becomes "-", which the
      // table uses for an unchanged cell.
      const auto cell = progress.feed(c.pieces[i]);
      EXPECT_EQ(cell.value_or("-"), c.cells[i]) << c.name << ", piece " << i;
    }
  }
}

// The first object is driven to 2 of 2 before the second is made, so counts shared between objects
// would show: the second would not start at 0 nor give 1 of 4 after a single completion.
TEST(ProductProgress, EachBatchStartsAtZero) {
  download::ProductProgress first;
  first.feed("Downloading 2 item(s)\nDownload complete: a\nDownload complete: b\n");
  download::ProductProgress second;
  EXPECT_EQ(second.itemTotal(), 0);
  EXPECT_EQ(second.itemsDone(), 0);
  EXPECT_EQ(second.feed("Downloading 4 item(s)\nDownload complete: a\n").value(), "25 % (1 / 4)");
}

// A round trip: the text written for the batch is parsed again, and addresses, folders and names
// have to survive it. The entries include an address with a query string and a name ending in a
// dot, both of which a careless writer or parser could cut short.
TEST(ProductList, ReadsBackTheEntriesThePageAnalysisWrites) {
  const std::vector<download::BatchFile> entries = {{"http://127.0.0.1:9/a.jpg", "MainImages", "1.jpg"},
                                                    {"https://shop.test/v.mp4?x=1&y=2", "Videos", "11.mp4"},
                                                    {"http://127.0.0.1:9/d", "Description", "2."}};
  const auto files = download::productListFiles(download::productListText(download::productBatch("1700000000000-000009", entries)));
  // The size is checked first and stops the test, because the loop indexes files and entries side
  // by side.
  ASSERT_EQ(files.size(), entries.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].address, entries[i].address);
    EXPECT_EQ(files[i].path, "Download/1700000000000-000009/" + entries[i].folder + "/" + entries[i].name);
  }
  // Lines ending in LF alone read the same; an entry that names no file is left out.
  const auto loose = download::productListFiles("http://a/1\n dir=D\n out=1.jpg\nhttp://a/2\n dir=D\n");
  // The first entry joins its dir and out lines to D/1.jpg. The second has a dir but no out line,
  // so it is dropped and one entry remains.
  ASSERT_EQ(loose.size(), 1u);
  EXPECT_EQ(loose[0].path, "D/1.jpg");
}

// Even a batch without entries gives the full command. The program and the list are named relative
// to the current directory, which is why the tests that run aria2c first enter a run directory.
// The timeouts and the limit of three tries are what bring a batch to an end when a server goes
// silent.
TEST(ProductBatch, CommandPieces) {
  EXPECT_EQ(download::productBatchCommand(download::productBatch("1700000000000-123456", {})),
            (std::vector<std::string>{"Bin/aria2c", "-c", "--max-concurrent-downloads=5", "--timeout=10",
                                      "--connect-timeout=10", "--max-tries=3", "--input-file=Download/1700000000000-123456/1700000000000-123456.txt"}));
}

// A run directory with the real aria2c, entered for the test (the tools' paths are relative).
class Batch : public ::testing::Test {
protected:
  void SetUp() override {
    run_ = scratch_.path / "run dir";
    fs::create_directories(run_ / "Bin");
    fs::create_directories(run_ / "Download");
    // A link and not a copy: a test may remove it to play a missing aria2c, and the real program
    // stays where it is.
    fs::create_symlink(fs::path(FETCHORA_DIST_DIR) / "Bin" / "aria2c", run_ / "Bin" / "aria2c");
    // The old directory has to be noted before the change, as TearDown returns to it.
    oldDir_ = fs::current_path();
    fs::current_path(run_);
    fs::create_directories(scratch_.path / "site");
  }
  // The current directory belongs to the whole process, so without this later tests would start
  // inside this run directory, which lies in the scratch folder of a fixture about to be
  // destroyed.
  void TearDown() override { fs::current_path(oldDir_); }

  // Serves file as /name from the site and returns its 127.0.0.1 address.
  std::string serve(const std::string& name, const std::string& bytes) {
    // The file is written before the site starts on the first call. Later calls only add files to
    // the same folder and reuse the same port, so a test can also change an answer by deleting or
    // rewriting a file there.
    writeFile(scratch_.path / "site" / name, bytes);
    if (!site_) site_ = std::make_unique<shop_test::Site>(scratch_.path / "site");
    return "http://127.0.0.1:" + std::to_string(site_->port()) + "/" + name;
  }

  // A site whose whole.jpg (seed imageSeed) comes whole while held.mp4 (seed imageSeed + 1) is
  // sent half and then held open, saying nothing more; the server lives as long as the batch.
  struct StallingSite {
    std::string whole;
    std::unique_ptr<testing_support::LocalServer> server;
    std::string origin;
  };
  // Both media files and the stall list are in place before the server starts. The returned origin
  // has no trailing slash, so callers append "/whole.jpg" or "/held.mp4" themselves.
  StallingSite stallingSite(unsigned imageSeed) {
    const fs::path site = scratch_.path / "stalling";
    fs::create_directories(site);
    StallingSite stalling;
    stalling.whole = shop_test::mediaBytes(imageSeed, 30'000);
    writeFile(site / "whole.jpg", stalling.whole);
    writeFile(site / "held.mp4", shop_test::mediaBytes(imageSeed + 1, 200'000));
    writeFile(site / "stall", "held.mp4\n");
    // The -u option keeps Python from holding back its output in a buffer.
    stalling.server = std::make_unique<testing_support::LocalServer>(std::vector<std::string>{
        "/usr/bin/python3", "-u", FETCHORA_SOURCE_DIR "/tests/download/fixtures/hls_server.py", site.string()});
    stalling.origin = "http://127.0.0.1:" + std::to_string(stalling.server->port());
    return stalling;
  }

  // A new row with this product name and its batch of entries, as the page analysis makes them.
  int prepare(util::PlainFrontend& frontend, const std::string& taskId, const std::string& name,
              const std::vector<download::BatchFile>& entries) {
    // Kept under the task ID so that the test can pass the same batch to downloadProductBatch with
    // batches_.at(taskId), which throws if prepare was not called for that ID. The returned row
    // number is what the checks use to read cells.
    batches_[taskId] = download::productBatch(taskId, entries);
    return frontend.taskList(util::ListKind::Goods)
        .add(util::productTask("https://shop.test/goods.html", name, "77", taskId));
  }

  // Declared first so that it is destroyed last: site_ serves a folder inside it and has to go
  // before it.
  shop_test::ScratchDir scratch_;
  fs::path run_;
  fs::path oldDir_;
  std::unique_ptr<shop_test::Site> site_;
  std::map<std::string, download::ProductBatch> batches_;
};

TEST_F(Batch, FetchesEveryEntryRemovesTheListAndNamesTheFolder) {
  const std::string taskId = "1700000000000-000001";
  std::vector<download::BatchFile> entries;
  std::vector<std::pair<std::string, std::string>> expected;  // relative path, bytes
  const char* folders[] = {"MainImages", "MainImages", "Videos", "Videos", "Description"};
  for (int i = 0; i < 5; ++i) {
    const std::string bytes = shop_test::mediaBytes(i, 1000 + i * 70'000);
    const std::string name = std::to_string(i + 1) + ".bin";
    // The site's name and the saved name differ on purpose, m0.bin against 1.bin, so the test
    // shows that the name on disk comes from the list entry and not from the address.
    entries.push_back({serve("m" + std::to_string(i) + ".bin", bytes), folders[i], name});
    expected.push_back({std::string(folders[i]) + "/" + name, bytes});
  }
  util::PlainFrontend frontend(run_.string());
  const int row = prepare(frontend, taskId, "好物 №1", entries);

  download::downloadProductBatch(frontend, batches_.at(taskId));

  const fs::path folder = run_ / "Download" / "好物 №1";
  for (const auto& [path, bytes] : expected) EXPECT_EQ(readFile(folder / path), bytes) << path;
  // Equal counts, after every expected file was found, mean that nothing else is left, such as the
  // list or an aria2c control file.
  EXPECT_EQ(shop_test::filesBelow(folder).size(), expected.size());
  // The batch is fetched into a folder named by the task ID, which becomes the product's folder at
  // the end, so the old path must be gone.
  EXPECT_FALSE(fs::exists(run_ / "Download" / taskId));
  auto& list = frontend.memoryList(util::ListKind::Goods);
  EXPECT_EQ(list.cell(row, util::column::state), util::stateText(util::TaskState::Done));
  EXPECT_EQ(list.cell(row, util::column::progress), "100 % (5 / 5)");
  // The row's figures count the bytes fetched, and no rate once aria2c has ended.
  long long total = 0;
  // The sizes are 1000 + i * 70,000 for i from 0 to 4, so the row should show 5 * 1000 + 10 *
  // 70,000 = 705,000 bytes.
  for (const auto& file : expected) total += static_cast<long long>(file.second.size());
  EXPECT_EQ(util::TaskRow(list, taskId).figures().bytes, total);
  EXPECT_EQ(util::TaskRow(list, taskId).figures().bytesPerSecond, -1);
  const auto texts = frontend.statusTexts();
  // Exactly two texts, one at the start and one at the end. The size is asserted because both are
  // indexed next.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "开始下载视频、图片等文件...");
  EXPECT_EQ(texts[1], "已全部下载完成, 文件保存在：" + folder.string());
  EXPECT_EQ(frontend.notices(), 1);
  // Its end is told once, after the folder has its name.
  const auto ended = frontend.endedTasks();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].list, util::ListKind::Goods);
  EXPECT_EQ(ended[0].taskId, taskId);
  EXPECT_EQ(ended[0].state, util::TaskState::Done);
}

TEST_F(Batch, ATakenOrHostileNameLeavesEverythingInsideDownload) {
  struct Case {
    std::string name;
    bool taken;  // a folder of that name is already there
  };
  // Three outcomes are covered. A taken name leaves the files in the folder named by the task ID.
  // A name starting with a dot, which includes "../../escaped", ".." and "...", becomes "商品"
  // followed by the task ID. Names with separators, control characters, 300 letters or no letters
  // at all go through safeFileName.
  const std::vector<Case> cases = {
      {"已有的产品", true},         {"../../escaped", false}, {"a/b\\c", false},      {"..", false},
      {"...", false},               {".隐藏", false},
      {"\x1b[31mred\x07\n", false}, {std::string(300, 'x'), false}, {"", false},
  };
  const std::string bytes = shop_test::mediaBytes(9, 4000);
  const std::string address = serve("one.jpg", bytes);
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own ID, so no case meets the folder or the row of another.
    const std::string taskId = "1700000000000-10000" + std::to_string(n++);
    // A name that would be hidden (or climb) is the task's own instead.
    const std::string safe = c.name.starts_with(".") ? "商品" + taskId : util::safeFileName(c.name);
    // Created before the batch runs, so the final rename meets an existing folder. It is empty,
    // which is the case where a plain rename would quietly replace it.
    if (c.taken) fs::create_directories(run_ / "Download" / safe);
    util::PlainFrontend frontend(run_.string());
    const int row = prepare(frontend, taskId, c.name, {{address, "MainImages", "1.jpg"}});

    download::downloadProductBatch(frontend, batches_.at(taskId));

    const fs::path folder = run_ / "Download" / (c.taken ? taskId : safe);
    EXPECT_EQ(readFile(folder / "MainImages" / "1.jpg"), bytes) << c.name;
    EXPECT_EQ(frontend.statusText(), "已全部下载完成, 文件保存在：" + folder.string()) << c.name;
    EXPECT_EQ(frontend.memoryList(util::ListKind::Goods).cell(row, util::column::state), util::stateText(util::TaskState::Done));
    // Each case's files are removed once checked, so whatever is still found after the loop was
    // written somewhere it does not belong.
    fs::remove_all(folder);
  }
  // Nothing but Bin/ and the empty taken folder outside Download/ or beside the run directory.
  EXPECT_EQ(shop_test::filesBelow(run_), std::vector<std::string>{});
  // Looks one level above the run directory as well: "../../escaped" taken from Download/ would
  // climb to the scratch folder and show up here as a third name.
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(scratch_.path)) top.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"run dir", "site"}));
}

// When the tool cannot start, the batch still has to be brought to its end. The total in "0 % (0 /
// 1)" can then only come from the batch's own entries, since no aria2c output announces one. The
// folder still gets the product's name and the list is still removed.
TEST_F(Batch, WithoutAria2cTheRowEndsFailed) {
  fs::remove(run_ / "Bin" / "aria2c");
  const std::string taskId = "1700000000000-200000";
  util::PlainFrontend frontend(run_.string());
  const int row = prepare(frontend, taskId, "无", {{"http://127.0.0.1:9/a.jpg", "MainImages", "1.jpg"}});
  download::downloadProductBatch(frontend, batches_.at(taskId));
  EXPECT_EQ(frontend.memoryList(util::ListKind::Goods).cell(row, util::column::state), util::stateText(util::TaskState::Failed));
  ASSERT_EQ(frontend.endedTasks().size(), 1u);
  EXPECT_EQ(frontend.endedTasks()[0].state, util::TaskState::Failed);
  EXPECT_EQ(frontend.memoryList(util::ListKind::Goods).cell(row, util::column::progress), "0 % (0 / 1)");
  EXPECT_TRUE(fs::is_directory(run_ / "Download" / "无"));
  EXPECT_FALSE(fs::exists(run_ / "Download" / "无" / (taskId + ".txt")));
}

// Every file under folder, with no aria2c control file or partial file among them.
void expectOnly(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> names;
  for (const auto& [path, bytes] : files) {
    EXPECT_EQ(readFile(folder / path), bytes) << path;
    names.push_back(path);
  }
  // Callers give the files in the order of their entries, while the comparison with filesBelow
  // depends on order, so the names are sorted here.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(shop_test::filesBelow(folder), names);
}

TEST_F(Batch, FilesThatDoNotComeEndTheRowFailedAndTheOthersStay) {
  const std::string taskId = "1700000000000-300000";
  // Serving a file and then deleting it gives a valid address on a running site that answers with
  // an error. The other failure, port 9 on the local machine, gets no connection at all, so both
  // kinds are tested in one batch.
  const std::string missing = serve("there.jpg", "x");
  fs::remove(scratch_.path / "site" / "there.jpg");  // the site now answers 404 for it
  const std::string unreachable = "http://127.0.0.1:9/gone.jpg";
  std::vector<download::BatchFile> entries;
  std::vector<std::pair<std::string, std::string>> kept;
  for (int i = 0; i < 5; ++i) {
    const std::string name = std::to_string(i + 1) + ".jpg";
    // Entries 2 and 4 fail and 1, 3 and 5 arrive, hence "60 % (3 / 5)". The failures lie between
    // good files, so a batch that stopped at the first one would lose files 3 and 5.
    if (i == 1) {
      entries.push_back({missing, "MainImages", name});
    } else if (i == 3) {
      entries.push_back({unreachable, "Description", name});
    } else {
      const std::string bytes = shop_test::mediaBytes(40 + i, 20'000 + i * 5'000);
      entries.push_back({serve("f" + std::to_string(i) + ".jpg", bytes), i == 4 ? "Description" : "MainImages", name});
      kept.push_back({entries.back().folder + "/" + name, bytes});
    }
  }
  util::PlainFrontend frontend(run_.string());
  const int row = prepare(frontend, taskId, "缺图", entries);

  download::downloadProductBatch(frontend, batches_.at(taskId));

  const fs::path folder = run_ / "Download" / "缺图";
  expectOnly(folder, kept);
  auto& list = frontend.memoryList(util::ListKind::Goods);
  EXPECT_EQ(list.cell(row, util::column::state), util::stateText(util::TaskState::Failed));
  EXPECT_EQ(list.cell(row, util::column::progress), "60 % (3 / 5)");
  // The status names the first failure in list order. That is the missing file, whichever of the
  // two aria2c gave up on first.
  EXPECT_EQ(frontend.statusText(), "下载失败：5 个文件中有 2 个没有下载成功，第一个是：" + missing +
                                       "（没有收到数据），其余文件保存在：" + folder.string());
  EXPECT_EQ(frontend.notices(), 1);
}

// A retry of a failed batch fetches only its failed files, into the same folder, leaving the
// saved ones as they are; the row counts every saved file of the list.
TEST_F(Batch, ARetryFetchesOnlyTheFailedFilesIntoTheSameFolder) {
  const std::string taskId = "1700000000000-310000";
  std::vector<download::BatchFile> entries;
  std::vector<std::pair<std::string, std::string>> all;  // relative path, bytes
  for (int i = 0; i < 5; ++i) {
    const std::string name = std::to_string(i + 1) + ".jpg";
    const std::string bytes = shop_test::mediaBytes(60 + i, 10'000 + i * 3'000);
    const std::string site = "r" + std::to_string(i) + ".jpg";
    entries.push_back({serve(site, bytes), i < 3 ? "MainImages" : "Description", name});
    all.push_back({entries.back().folder + "/" + name, bytes});
  }
  // The last two answer 404 at first.
  for (int i = 3; i < 5; ++i) fs::remove(scratch_.path / "site" / ("r" + std::to_string(i) + ".jpg"));
  util::PlainFrontend frontend(run_.string());
  const int row = prepare(frontend, taskId, "重试", entries);
  auto& list = frontend.memoryList(util::ListKind::Goods);
  // Nothing to retry before the batch has failed.
  EXPECT_FALSE(download::retryFailedProductFiles(frontend, taskId));

  // The call returns once the batch has ended, so the cells and the folder can be read straight
  // after it. These are assertions because the retries below make no sense unless exactly three of
  // five files were saved.
  download::downloadProductBatch(frontend, batches_.at(taskId));
  ASSERT_EQ(list.cell(row, util::column::state), util::stateText(util::TaskState::Failed));
  ASSERT_EQ(list.cell(row, util::column::progress), "60 % (3 / 5)");
  const fs::path folder = run_ / "Download" / "重试";
  // Taken after the first run and compared after both retries, to show that the three saved files
  // were not touched.
  struct stat before[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::stat((folder / all[i].first).c_str(), &before[i]), 0);

  // One of the two comes now: the retry fails again, counting four.
  writeFile(scratch_.path / "site" / "r3.jpg", all[3].second);
  // True means that a retry was run, not that it succeeded: here the row ends failed again,
  // because r4.jpg still gets an error. Only the task ID is passed, so the failed entries and the
  // folder have to be found from what was kept for that task.
  ASSERT_TRUE(download::retryFailedProductFiles(frontend, taskId));
  EXPECT_EQ(list.cell(row, util::column::state), util::stateText(util::TaskState::Failed));
  EXPECT_EQ(list.cell(row, util::column::progress), "80 % (4 / 5)");
  EXPECT_EQ(frontend.statusText(), "下载失败：5 个文件中有 1 个没有下载成功，第一个是：" + entries[4].address +
                                       "（没有收到数据），其余文件保存在：" + folder.string());

  writeFile(scratch_.path / "site" / "r4.jpg", all[4].second);
  // Now only the fifth file is still wanted. The count covers the whole list, not just this run,
  // so fetching one file moves the row from 4 of 5 to 5 of 5.
  ASSERT_TRUE(download::retryFailedProductFiles(frontend, taskId));
  EXPECT_EQ(list.cell(row, util::column::state), util::stateText(util::TaskState::Done));
  EXPECT_EQ(list.cell(row, util::column::progress), "100 % (5 / 5)");
  EXPECT_EQ(frontend.statusText(), "已全部下载完成, 文件保存在：" + folder.string());
  expectOnly(folder, all);
  // Equal contents would not reveal a needless second download. A changed inode number shows a
  // file replaced by a new one, and a changed modification time shows one rewritten in place, with
  // nanoseconds compared because the runs follow each other closely.
  for (int i = 0; i < 3; ++i) {
    struct stat after{};
    ASSERT_EQ(::stat((folder / all[i].first).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before[i].st_ino) << all[i].first;
    EXPECT_EQ(after.st_mtim.tv_sec, before[i].st_mtim.tv_sec) << all[i].first;
    EXPECT_EQ(after.st_mtim.tv_nsec, before[i].st_mtim.tv_nsec) << all[i].first;
  }
  const auto ended = frontend.endedTasks();
  // One end for the first batch and one for each of the two retries that ran. The refused call
  // before the batch failed added none.
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended[2].state, util::TaskState::Done);
  EXPECT_EQ(frontend.notices(), 3);
  // A batch that is whole has nothing to fetch again.
  EXPECT_FALSE(download::retryFailedProductFiles(frontend, taskId));
  EXPECT_EQ(util::TaskRow(list, taskId).savedPath(), folder.string());
}

// A server that answers an image's address with its error page and status 200: the page is no
// image, whatever aria2c made of it; real pictures and videos of the kinds product pages hold count.
TEST_F(Batch, AWebPageServedAsAnImageFailsAndRealPicturesAndVideosCount) {
  // One generated test picture gives all three kinds of file. In an ffmpeg command, options apply
  // to the next output only, so the single-frame limit is repeated for the PNG and the WebP and
  // does not shorten the video.
  const std::filesystem::path made = testing_support::cachedMedia(
      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-frames:v", "1", "OUT/1.png", "-frames:v", "1",
       "OUT/1.webp", "-c:v", "libx264", "-preset", "ultrafast", "OUT/1.mp4"});
  ASSERT_FALSE(made.empty());
  const std::string png = readFile(made / "1.png");
  const std::string webp = readFile(made / "1.webp");
  const std::string mp4 = readFile(made / "1.mp4");
  const std::string page = serve("error.jpg", "<!DOCTYPE html>\n<html><body>访问过于频繁</body></html>\n");

  const std::string taskId = "1700000000000-600000";
  util::PlainFrontend frontend(run_.string());
  const int row = prepare(frontend, taskId, "网页", {{page, "MainImages", "1.jpg"}, {serve("p.png", png), "MainImages", "2.png"}});
  download::downloadProductBatch(frontend, batches_.at(taskId));
  const fs::path folder = run_ / "Download" / "网页";
  expectOnly(folder, {{"MainImages/2.png", png}});
  auto& list = frontend.memoryList(util::ListKind::Goods);
  EXPECT_EQ(list.cell(row, util::column::state), util::stateText(util::TaskState::Failed));
  // The page arrives with status 200, so counting completed transfers alone would give 2 of 2. The
  // final cell has to come from a check of the saved files, which also removes the page, as
  // expectOnly shows just above.
  EXPECT_EQ(list.cell(row, util::column::progress), "50 % (1 / 2)");
  EXPECT_EQ(frontend.statusText(), "下载失败：2 个文件中有 1 个没有下载成功，第一个是：" + page +
                                       "（不是图片或视频（服务器返回了网页）），其余文件保存在：" + folder.string());

  const std::string wholeId = "1700000000000-600001";
  // A separate frontend gives this batch a list of its own, so the failed row above cannot affect
  // its cells. It is the counterpart of the first half: the content check must not reject a real
  // PNG, WebP or MP4.
  util::PlainFrontend whole(run_.string());
  const int wholeRow = prepare(whole, wholeId, "真图",
                               {{serve("p.png", png), "MainImages", "1.png"},
                                {serve("w.webp", webp), "Description", "2.webp"},
                                {serve("v.mp4", mp4), "Videos", "1.mp4"}});
  download::downloadProductBatch(whole, batches_.at(wholeId));
  expectOnly(run_ / "Download" / "真图", {{"MainImages/1.png", png}, {"Description/2.webp", webp}, {"Videos/1.mp4", mp4}});
  EXPECT_EQ(whole.memoryList(util::ListKind::Goods).cell(wholeRow, util::column::state),
            util::stateText(util::TaskState::Done));
  EXPECT_EQ(whole.memoryList(util::ListKind::Goods).cell(wholeRow, util::column::progress), "100 % (3 / 3)");
}

TEST_F(Batch, NothingReachableIsNeverReportedDone) {
  const std::string taskId = "1700000000000-400000";
  util::PlainFrontend frontend(run_.string());
  const int row = prepare(frontend, taskId, "全无",
                          {{"http://127.0.0.1:9/a.jpg", "MainImages", "1.jpg"},
                           {"http://127.0.0.1:9/b.mp4", "Videos", "1.mp4"},
                           {"http://127.0.0.1:9/c.jpg", "Description", "2.jpg"}});

  download::downloadProductBatch(frontend, batches_.at(taskId));

  auto& list = frontend.memoryList(util::ListKind::Goods);
  EXPECT_EQ(list.cell(row, util::column::state), util::stateText(util::TaskState::Failed));
  EXPECT_EQ(list.cell(row, util::column::progress), "0 % (0 / 3)");
  // With no file kept, the text ends after the reason and names no folder, unlike the message for
  // a partly saved batch.
  EXPECT_EQ(frontend.statusText(),
            "下载失败：3 个文件中有 3 个没有下载成功，第一个是：http://127.0.0.1:9/a.jpg（没有收到数据）");
  // Goes through every status text and not just the last, since a false report of success could be
  // covered by the failure that follows it.
  for (const std::string& text : frontend.statusTexts()) EXPECT_EQ(text.find("已全部下载完成"), std::string::npos) << text;
  // The list file must be gone too, not just partial downloads.
  EXPECT_EQ(shop_test::filesBelow(run_ / "Download"), std::vector<std::string>{});
}

// A server that sends half a file and then holds the connection open, saying nothing more: the
// batch ends after aria2c's read timeouts instead of waiting for it.
TEST_F(Batch, AStalledServerEndsTheBatchFailedWithTheOtherFilesKept) {
  const StallingSite stalling = stallingSite(60);
  // Checked before any address is used, as a server that failed to start would make both files
  // fail for the wrong reason.
  ASSERT_GT(stalling.server->port(), 0);
  const std::string& whole = stalling.whole;
  const std::string& origin = stalling.origin;
  const std::string taskId = "1700000000000-500000";
  // While aria2c waits for the held file, the journal names the one it reported complete: after a
  // kill only that one counts. A thread beside the batch reads it meanwhile.
  util::PlainFrontend frontend(run_.string());
  const int row = prepare(frontend, taskId, "卡住",
                          {{origin + "/whole.jpg", "MainImages", "1.jpg"}, {origin + "/held.mp4", "Videos", "1.mp4"}});

  std::vector<std::string> done;
  {
    // The destructor of std::jthread asks the thread to stop and joins it at the end of the block,
    // so reading done afterwards is no data race. With a read timeout of 10 seconds and three
    // tries the batch can take about 30 seconds, which leaves plenty of rounds to see the journal.
    std::jthread watching([&done, runDir = run_.string()](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The journal is opened anew in each round to see its latest state. When it holds no
        // entries the loop body does not run, so done keeps the last list seen even after the
        // batch has cleared its entry.
        for (const auto& entry : download::TaskJournal(runDir).entries()) done = entry.done;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    download::downloadProductBatch(frontend, batches_.at(taskId));
  }
  // The path still has the task ID in it, because the folder is renamed only when the batch ends.
  EXPECT_EQ(done, std::vector<std::string>{"Download/" + taskId + "/MainImages/1.jpg"});
  EXPECT_TRUE(download::TaskJournal(run_.string()).entries().empty());

  const fs::path folder = run_ / "Download" / "卡住";
  expectOnly(folder, {{"MainImages/1.jpg", whole}});
  auto& list = frontend.memoryList(util::ListKind::Goods);
  EXPECT_EQ(list.cell(row, util::column::state), util::stateText(util::TaskState::Failed));
  EXPECT_EQ(list.cell(row, util::column::progress), "50 % (1 / 2)");
  EXPECT_NE(frontend.statusText().find(origin + "/held.mp4"), std::string::npos) << frontend.statusText();
}

// A batch the user stops (fetchora-cli's Ctrl+C or SIGTERM) while one file is held by its server:
// the row "下载失败", the status says it stopped and what it kept, the cut file goes.
TEST_F(Batch, AStopIsSaidAsOneWithTheFilesKept) {
  const StallingSite stalling = stallingSite(62);
  ASSERT_GT(stalling.server->port(), 0);
  const std::string& whole = stalling.whole;
  const std::string& origin = stalling.origin;
  const std::string taskId = "1700000000000-700000";
  util::PlainFrontend frontend(run_.string());
  const int row = prepare(frontend, taskId, "停下",
                          {{origin + "/whole.jpg", "MainImages", "1.jpg"}, {origin + "/held.mp4", "Videos", "1.mp4"}});
  // Stopped once the image is whole and the video has begun.
  std::thread stopper([&] {
    // The folder under its working name: while aria2c runs it does not yet have the product's
    // name.
    const fs::path task = run_ / "Download" / taskId;
    // Its bytes all there, and aria2c said so: its control file gone (aria2c sets a file's size
    // before it writes it).
    const auto imageWhole = [&] {
      return fs::exists(task / "MainImages" / "1.jpg") && readFile(task / "MainImages" / "1.jpg") == whole &&
             !fs::exists(task / "MainImages" / "1.jpg.aria2");
    };
    // The wait is limited to 20 seconds and askStop follows whether or not the files appeared, so
    // a failure shows up in the checks below and not as a test that hangs.
    test_support::waitUntil([&] { return imageWhole() && fs::exists(task / "Videos" / "1.mp4"); },
                            std::chrono::seconds(20));
    frontend.askStop();
  });

  download::downloadProductBatch(frontend, batches_.at(taskId));
  // The thread uses this test's locals by reference and must end before they do. Destroying a
  // std::thread that is still joinable would also end the whole process.
  stopper.join();

  const fs::path folder = run_ / "Download" / "停下";
  expectOnly(folder, {{"MainImages/1.jpg", whole}});
  auto& list = frontend.memoryList(util::ListKind::Goods);
  EXPECT_EQ(list.cell(row, util::column::state), util::stateText(util::TaskState::Failed));
  EXPECT_EQ(list.cell(row, util::column::progress), "50 % (1 / 2)");
  // A stop has a wording of its own, though the row's state is the same as for a failure, so the
  // text is what tells the two apart.
  EXPECT_EQ(frontend.statusText(), "已停止：2 个文件中已保存 1 个，保存在：" + folder.string());
}

TEST_F(Batch, AFullDiskKeepsTheWholeFilesAndRemovesTheCutOne) {
  const std::string taskId = "1700000000000-500000";
  const std::string video = shop_test::mediaBytes(7, 3'000'000);
  const std::string image = shop_test::mediaBytes(8, 20'000);
  const std::string videoAddress = serve("big.mp4", video);
  const std::string imageAddress = serve("small.jpg", image);
  // The disk holds 1,048,576 bytes: the image of 20,000 fits, the video of 3,000,000 never does.
  // All checks are made inside the callback, while Download/ is still on the small disk.
  const std::string refused = testing_support::onSmallDisk(run_ / "Download", 1024 * 1024, [&] {
    util::PlainFrontend frontend(run_.string());
    const int row = prepare(frontend, taskId, "满盘",
                            {{imageAddress, "MainImages", "1.jpg"}, {videoAddress, "Videos", "1.mp4"}});

    download::downloadProductBatch(frontend, batches_.at(taskId));

    // Which of the two the disk took first is aria2c's affair; the video never fits.
    const fs::path folder = run_ / "Download" / "满盘";
    const auto left = shop_test::filesBelow(folder);
    // The loop accepts an empty folder as well as one with the image, but any other file, such as
    // the cut video or its control file, fails the test.
    for (const std::string& file : left) {
      EXPECT_EQ(file, "MainImages/1.jpg");
      EXPECT_EQ(readFile(folder / file), image) << file;
    }
    auto& list = frontend.memoryList(util::ListKind::Goods);
    EXPECT_EQ(list.cell(row, util::column::state), util::stateText(util::TaskState::Failed));
    // The expected text is computed from what was actually kept: no file gives 0 of 2 and the
    // image gives 1 of 2.
    EXPECT_EQ(list.cell(row, util::column::progress), download::productProgressText(static_cast<int>(left.size()), 2));
    const std::string status = frontend.statusText();
    // rfind with position 0 tests only whether the text starts this way. The number that follows
    // is left open, as one or both files may have failed.
    EXPECT_EQ(status.rfind("下载失败：2 个文件中有 ", 0), 0u) << status;
    EXPECT_NE(status.find("（磁盘空间不足）"), std::string::npos) << status;
  });
  // A non-empty result is the reason why no small disk could be had, and the test is then reported
  // as skipped instead of passed.
  if (!refused.empty()) GTEST_SKIP() << refused;
}

}  // namespace
