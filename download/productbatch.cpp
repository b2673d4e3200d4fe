#include "download/productbatch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "download/processrunner.h"
#include "download/taskjournal.h"
#include "download/verdict.h"
#include "util/frontend.h"
#include "util/safename.h"
#include "util/text.h"

namespace download {

namespace {

// What aria2c prints once for each file it has finished.
constexpr std::string_view completeNotice = "Download complete:";

// The integer at the start of text as aria2c writes it; 0 when there is none.
int leadingInteger(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || value < 0 || value > 1'000'000'000) return 0;
  return static_cast<int>(value);
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether path (relative to the run directory) names a file in a subfolder of the task's folder, as
// every entry the page analysis writes does; only such files are ever removed.
bool insideTaskFolder(const std::string& path, const std::string& taskId) {
  const std::string prefix = "Download/" + taskId + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  const std::string subfolder = rest.substr(0, slash);
  const std::string name = rest.substr(slash + 1);
  return !subfolder.empty() && !name.empty() && util::safeFileName(subfolder) == subfolder &&
         util::safeFileName(name) == name;
}

// The status text of a batch that left files missing.
std::string failedText(std::size_t listed, std::size_t failed, const ProductFile& first, const Verdict& why,
                       const std::string& folder) {
  std::string text = "下载失败：" + std::to_string(listed) + " 个文件中有 " + std::to_string(failed) +
                     " 个没有下载成功，第一个是：" + first.address + "（" + why.reason() + "）";
  if (failed < listed) text += "，其余文件保存在：" + folder;
  return text;
}

}  // namespace

std::string productProgressText(int itemsDone, int itemTotal) {
  if (itemsDone > itemTotal || itemTotal <= 0)
    return "100 % (" + std::to_string(itemTotal) + " / " + std::to_string(itemTotal) + ")";
  const double percent = std::round(static_cast<double>(itemsDone) / itemTotal * 100.0 * 100.0) / 100.0;
  char number[64];
  std::snprintf(number, sizeof number, "%.13g", percent);
  return std::string(number) + " % (" + std::to_string(itemsDone) + " / " + std::to_string(itemTotal) + ")";
}

std::optional<std::string> ProductProgress::feed(std::string_view piece) {
  if (piece == "\r") return std::nullopt;
  if (itemTotal_ == 0 && piece.find("Downloading") != std::string_view::npos)
    itemTotal_ = leadingInteger(util::textBetween(piece, "Downloading ", " item(s)"));
  std::string seen = carry_;
  seen.append(piece);
  int found = 0;
  std::size_t after = 0;
  for (std::size_t at = seen.find(completeNotice); at != std::string::npos;
       at = seen.find(completeNotice, at + completeNotice.size())) {
    ++found;
    after = at + completeNotice.size();
  }
  // Only what may still begin a notice is kept; a counted one is never counted again.
  const std::size_t keep = std::min(seen.size() - after, completeNotice.size() - 1);
  carry_ = seen.substr(seen.size() - keep);
  if (found == 0) return std::nullopt;
  itemsDone_ += found;
  return productProgressText(itemsDone_, itemTotal_);
}

std::vector<std::string> productBatchCommand(const std::string& taskId) {
  // A server that stops sending ends the read after --timeout; each file is tried three times.
  return {"Bin/aria2c", "-c", "--max-concurrent-downloads=5", "--timeout=10", "--connect-timeout=10", "--max-tries=3",
          "--input-file=Download/" + taskId + "/" + taskId + ".txt"};
}

std::vector<ProductFile> productListFiles(std::string_view listText) {
  std::vector<ProductFile> files;
  // An entry is an address line followed by its option lines, each beginning with a space.
  std::string dir, out;
  const auto close = [&] {
    if (!files.empty() && !out.empty()) files.back().path = dir.empty() ? out : dir + "/" + out;
  };
  for (const std::string_view line : util::textLines(listText)) {
    if (line.empty()) continue;
    if (line.front() != ' ') {
      close();
      files.push_back({std::string(line), {}});
      dir.clear();
      out.clear();
    } else if (!files.empty() && line.rfind(" dir=", 0) == 0) {
      dir = line.substr(5);
    } else if (!files.empty() && line.rfind(" out=", 0) == 0) {
      out = line.substr(5);
    }
  }
  close();
  // An entry without a file name names nothing to check.
  std::erase_if(files, [](const ProductFile& file) { return file.path.empty(); });
  return files;
}

void downloadProductBatch(util::Frontend& frontend, const std::string& taskId) {
  const util::TaskRow task(frontend.taskList(util::ListKind::Goods), taskId);
  task.setState(util::TaskState::Downloading);
  frontend.setStatusText("开始下载视频、图片等文件...");
  journalTask(frontend.runDir(), TaskJournal::Kind::Product, taskId, util::safeFileName(task.title()));

  ProductProgress progress;
  ToolEnd aria2c("aria2c");
  aria2c.setExit(runCommand(
      productBatchCommand(taskId),
      [&](std::string_view piece) {
        aria2c.feed(piece);
        if (auto text = progress.feed(piece)) task.setProgress(*text);
      },
      &frontend));
  // The program is closing: aria2c goes on in the task folder, which keeps its name and its list.
  if (frontend.closing()) return;

  const std::string& runDir = frontend.runDir();
  const std::string download = runDir + "/Download/";
  const std::string listPath = download + taskId + "/" + taskId + ".txt";
  const std::vector<ProductFile> files = productListFiles(readWhole(listPath));
  // Every listed file is judged before any broken one is removed, so that a full disk still shows.
  std::size_t saved = 0;
  std::optional<std::pair<ProductFile, Verdict>> firstFailure;
  std::vector<std::string> broken;
  for (const ProductFile& file : files) {
    Verdict verdict = judgeProductFile(runDir + "/" + file.path);
    if (verdict.saved()) {
      ++saved;
      continue;
    }
    // aria2c stops writing a file the disk has no room for and leaves it with its control file.
    if (verdict.failure == Failure::CutShort && aria2c.reportedDiskFull()) verdict.failure = Failure::DiskFull;
    if (!firstFailure) firstFailure.emplace(file, verdict);
    if (insideTaskFolder(file.path, taskId)) broken.push_back(runDir + "/" + file.path);
  }
  // A broken file would be taken for a whole one by a later look into the folder.
  for (const std::string& path : broken) {
    deleteFile(path + ".aria2");
    deleteFile(path);
  }
  deleteFile(listPath);

  // The name comes from the page: as one safe component it cannot lead out of Download/.
  const std::string productFolder = download + util::safeFileName(task.title());
  const bool renamed = renamePath(download + taskId, productFolder);
  unjournalTask(frontend.runDir(), taskId);
  const std::string folder = renamed ? productFolder : download + taskId;
  const int listed = static_cast<int>(files.size());
  // The cell ends on the files that are really there, whatever aria2c announced.
  if (listed > 0) task.setProgress(productProgressText(static_cast<int>(saved), listed));
  util::TaskState ended = util::TaskState::Failed;
  if (firstFailure) {
    frontend.setStatusText(
        failedText(files.size(), files.size() - saved, firstFailure->first, firstFailure->second, folder));
  } else if (listed == 0) {
    frontend.setStatusText("下载失败：下载列表中没有文件");
  } else {
    frontend.setStatusText("已全部下载完成, 文件保存在：" + folder);
    ended = util::TaskState::Done;
  }
  task.setState(ended);
  frontend.playNotice();
  frontend.taskEnded(util::ListKind::Goods, taskId, ended);
}

}  // namespace download
