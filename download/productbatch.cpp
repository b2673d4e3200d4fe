#include "download/productbatch.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <utility>
#include <variant>

#include "download/aria2clist.h"
#include "download/processrunner.h"
#include "download/progresscount.h"
#include "download/taskend.h"
#include "download/taskjournal.h"
#include "download/transferfigures.h"
#include "download/verdict.h"
#include "util/fileutil.h"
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

// What the files of a batch came to once aria2c has ended. The broken ones inside the batch's
// folder are removed, after every file has been judged, so that a full disk still shows.
struct Judged {
  std::size_t saved = 0;
  std::optional<std::pair<BatchFile, Verdict>> firstFailure;
  std::vector<BatchFile> failed;
};

Judged judgeBatch(const std::string& runDir, const ProductBatch& batch, const ToolEnd& aria2c) {
  Judged judged;
  std::vector<std::string> broken;
  for (const BatchFile& file : batch.files) {
    const std::string path = batchFilePath(batch, file);
    const Verdict verdict = judgeProductFile(runDir + "/" + path, aria2c);
    if (verdict.saved()) {
      ++judged.saved;
      continue;
    }
    if (!judged.firstFailure) judged.firstFailure.emplace(file, verdict);
    judged.failed.push_back(file);
    if (insideFolder(path, batch.folder)) broken.push_back(runDir + "/" + path);
  }
  // A broken file would be taken for a whole one by a later look into the folder.
  for (const std::string& path : broken) {
    deleteFile(path + ".aria2");
    deleteFile(path);
  }
  return judged;
}

// The failed files as the task keeps them: their paths inside the batch's folder, which the
// product's folder replaces once it has its name.
std::vector<util::ProductFileEntry> failedEntries(const ProductBatch& batch, const std::vector<BatchFile>& failed) {
  std::vector<util::ProductFileEntry> entries;
  for (const BatchFile& file : failed) {
    const std::string path = batchFilePath(batch, file);
    if (insideFolder(path, batch.folder)) entries.push_back({file.address, path.substr(batch.folder.size() + 1)});
  }
  return entries;
}

// The batch of a retry: the failed files of record, into the folder that took the product's name
// (relative to the run directory, as aria2c, started there, names it).
ProductBatch retryBatch(const util::ProductTask& record, const std::string& runDir) {
  ProductBatch batch{record.taskId, record.savedPath.substr(runDir.size() + 1), {}};
  for (const util::ProductFileEntry& file : record.failedFiles) {
    const std::size_t slash = file.path.rfind('/');
    if (slash == std::string::npos)
      batch.files.push_back({file.address, {}, file.path});
    else
      batch.files.push_back({file.address, file.path.substr(0, slash), file.path.substr(slash + 1)});
  }
  return batch;
}

// The folder a batch's files end in: the product's name, or where that would be hidden, one of the
// task's own.
std::string productFolderName(const std::string& title, const std::string& taskId) {
  return util::visibleFileName(title, "商品" + taskId);
}

// The status text of a batch that left files missing.
std::string failedText(std::size_t listed, std::size_t failed, const BatchFile& first, const Verdict& why,
                       const std::string& folder) {
  std::string text = "下载失败：" + std::to_string(listed) + " 个文件中有 " + std::to_string(failed) +
                     " 个没有下载成功，第一个是：" + first.address + "（" + why.reason() + "）";
  if (failed < listed) text += "，其余文件保存在：" + folder;
  return text;
}

// What a batch's row shows once aria2c has ended: the bytes it fetched, no rate.
util::TransferFigures endFigures(const Aria2cFigures& figures) {
  util::TransferFigures end = figures.figures();
  end.bytesPerSecond = -1;
  end.secondsLeft = -1;
  return end;
}

// The status text of a batch that the user or a signal stopped before every file had come.
std::string stoppedText(std::size_t listed, std::size_t saved, const std::string& folder) {
  if (saved == 0) return "已停止：" + std::to_string(listed) + " 个文件都没有保存";
  return "已停止：" + std::to_string(listed) + " 个文件中已保存 " + std::to_string(saved) + " 个，保存在：" + folder;
}

// Journals each file aria2c reports complete, from its output as it comes: after a kill only those
// count as whole.
class CompletedFiles {
public:
  CompletedFiles(const std::string& runDir, const std::string& taskId) : runDir_(runDir), taskId_(taskId) {}

  void feed(std::string_view piece) {
    lines_.append(piece);
    for (std::size_t end = lines_.find('\n'); end != std::string::npos; end = lines_.find('\n')) {
      journal(lines_.substr(0, end));
      lines_.erase(0, end + 1);
    }
    if (lines_.size() > 65536) lines_.erase(0, lines_.size() - 4096);
  }

private:
  void journal(const std::string& line) const {
    const std::size_t at = line.find(completeNotice);
    if (at == std::string::npos) return;
    std::string path(util::trimWideSpaces(line.substr(at + completeNotice.size())));
    while (!path.empty() && (path.back() == '\r' || path.back() == ' ')) path.pop_back();
    if (!path.empty()) TaskJournal(runDir_).update(taskId_, [&path](TaskJournal::Entry& e) { e.done.push_back(path); });
  }

  const std::string& runDir_;
  const std::string& taskId_;
  std::string lines_;
};

// The text of the progress cell while aria2c runs, from what it has announced so far.
using CellText = std::function<std::string(const ProductProgress&)>;

// aria2c fetching the list of batch, which lies on disk: the progress cell (cellText) and the
// figures shown in the row as its output comes, each piece also handed to alsoRead. Its end, for
// the judge.
ToolEnd fetchBatch(util::Frontend& frontend, const util::TaskRow& task, const ProductBatch& batch,
                   const CellText& cellText, const OutputHandler& alsoRead = {}) {
  ProductProgress progress;
  Aria2cFigures figures(frontend.runDir());
  ToolEnd aria2c("aria2c");
  aria2c.setExit(runCommand(
      productBatchCommand(batch),
      [&](std::string_view piece) {
        aria2c.feed(piece);
        if (progress.feed(piece)) task.setProgress(cellText(progress));
        if (alsoRead) alsoRead(piece);
        if (figures.feed(piece)) task.setFigures(figures.figures());
      },
      &frontend));
  task.setFigures(endFigures(figures));
  return aria2c;
}

// How a batch ended: the row's state and the status text. listed and saved count every file of
// the task's list, those an earlier run saved included; shown names the folder as the user knows it.
struct BatchEnd {
  util::TaskState state;
  std::string text;
};
BatchEnd batchEnd(std::size_t listed, std::size_t saved, const Judged& judged, bool stopped, const std::string& shown) {
  if (judged.firstFailure && stopped) return {util::TaskState::Failed, stoppedText(listed, saved, shown)};
  if (judged.firstFailure)
    return {util::TaskState::Failed,
            failedText(listed, listed - saved, judged.firstFailure->first, judged.firstFailure->second, shown)};
  if (listed == 0) return {util::TaskState::Failed, "下载失败：下载列表中没有文件"};
  return {util::TaskState::Done, "已全部下载完成, 文件保存在：" + shown};
}

// The end of a batch's task: the end every task of a list takes.
void endTask(util::Frontend& frontend, const util::TaskRow& task, const BatchEnd& end) {
  download::endTask(frontend, util::ListKind::Goods, task, {end.state, end.text});
}

// Whether the user or a signal ended aria2c before its work was done.
bool stopped(util::Frontend& frontend, const ToolEnd& aria2c) { return frontend.stopAsked() || aria2c.signalled(); }

// What a later retry of the failed files needs, kept in the task: where its files are, how many
// were listed and saved, and the failed ones.
void keepCounts(util::TaskList& list, const std::string& taskId, const std::string& folder, int listed, int saved,
                std::vector<util::ProductFileEntry> failed) {
  list.change(taskId, [&](util::Task& record) {
    if (auto* product = std::get_if<util::ProductTask>(&record)) {
      product->savedPath = folder;
      product->listedFiles = listed;
      product->savedFiles = saved;
      product->failedFiles = std::move(failed);
    }
  });
}

}  // namespace

std::string productProgressText(int itemsDone, int itemTotal) { return countProgressText(itemsDone, itemTotal); }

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

std::vector<std::string> productBatchCommand(const ProductBatch& batch) {
  return aria2cCommand(5, productListPath(batch.folder, batch.taskId));
}

void downloadProductBatch(util::Frontend& frontend, const ProductBatch& batch) {
  const std::string& runDir = frontend.runDir();
  const std::string& taskId = batch.taskId;
  util::TaskList& list = frontend.taskList(util::ListKind::Goods);
  const util::TaskRow task(list, taskId);
  // A list that cannot be written leaves aria2c nothing to fetch: the row ends with no file listed.
  const bool written = util::ensureDirectory(runDir + "/" + batch.folder) && writeProductList(runDir, batch);
  task.setState(util::TaskState::Downloading);
  frontend.setStatusText("开始下载视频、图片等文件...");
  const std::string named = productFolderName(task.title(), taskId);
  journalTask(runDir, TaskJournal::Kind::Product, taskId, named);
  ToolEnd aria2c("aria2c");
  if (written) {
    CompletedFiles completed(runDir, taskId);
    aria2c = fetchBatch(
        frontend, task, batch,
        [](const ProductProgress& progress) { return productProgressText(progress.itemsDone(), progress.itemTotal()); },
        [&completed](std::string_view piece) { completed.feed(piece); });
  }
  // The program is closing: aria2c goes on in the task folder, which keeps its name and its list.
  if (frontend.closing()) return;

  const ProductBatch fetched = written ? batch : ProductBatch{taskId, batch.folder, {}};
  const Judged judged = judgeBatch(runDir, fetched, aria2c);
  deleteFile(runDir + "/" + productListPath(batch.folder, taskId));
  // The name comes from the page: as one safe component it cannot lead out of Download/.
  const std::string productFolder = runDir + "/Download/" + named;
  const std::string folder = renamePath(runDir + "/" + batch.folder, productFolder) ? productFolder : runDir + "/" + batch.folder;
  unjournalTask(runDir, taskId);
  const int listed = static_cast<int>(fetched.files.size());
  keepCounts(list, taskId, folder, listed, static_cast<int>(judged.saved), failedEntries(fetched, judged.failed));
  // The cell ends on the files that are really there, whatever aria2c announced.
  if (listed > 0) task.setProgress(productProgressText(static_cast<int>(judged.saved), listed));
  // The texts name the folder as the user knows it, not through an installed program's link.
  endTask(frontend, task,
          batchEnd(fetched.files.size(), judged.saved, judged, stopped(frontend, aria2c), util::userPath(runDir, folder)));
}

bool retryFailedProductFiles(util::Frontend& frontend, const std::string& taskId) {
  util::TaskList& list = frontend.taskList(util::ListKind::Goods);
  std::optional<util::ProductTask> record;
  list.read(taskId, [&record](const util::Task& task) {
    if (const auto* product = std::get_if<util::ProductTask>(&task)) record = *product;
  });
  const std::string& runDir = frontend.runDir();
  if (!record || record->state != util::TaskState::Failed || record->failedFiles.empty() ||
      record->savedPath.compare(0, runDir.size() + 1, runDir + "/") != 0)
    return false;
  const ProductBatch batch = retryBatch(*record, runDir);
  const std::string listPath = runDir + "/" + productListPath(batch.folder, taskId);
  if (!writeProductList(runDir, batch)) {
    frontend.setStatusText("重新下载失败：无法写入下载列表：" + listPath);
    return false;
  }

  const util::TaskRow task(list, taskId);
  const int listed = record->listedFiles;
  const int savedBefore = record->savedFiles;
  task.setState(util::TaskState::Downloading);
  task.setProgress(productProgressText(savedBefore, listed));
  frontend.setStatusText("开始重新下载失败的文件...");
  const ToolEnd aria2c = fetchBatch(frontend, task, batch, [&](const ProductProgress& progress) {
    return productProgressText(savedBefore + progress.itemsDone(), listed);
  });
  if (frontend.closing()) return true;

  const Judged judged = judgeBatch(runDir, batch, aria2c);
  deleteFile(listPath);
  const int saved = savedBefore + static_cast<int>(judged.saved);
  keepCounts(list, taskId, record->savedPath, listed, saved, failedEntries(batch, judged.failed));
  task.setProgress(productProgressText(saved, listed));
  endTask(frontend, task,
          batchEnd(static_cast<std::size_t>(listed), static_cast<std::size_t>(saved), judged, stopped(frontend, aria2c),
                   util::userPath(runDir, record->savedPath)));
  return true;
}

}  // namespace download
