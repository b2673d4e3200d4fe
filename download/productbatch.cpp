#include "download/productbatch.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>
#include <variant>

#include "download/aria2clist.h"
#include "download/processrunner.h"
#include "download/progresscount.h"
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

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the files of a batch came to once aria2c has ended. The broken ones inside folder (relative
// to the run directory) are removed, after every file has been judged, so that a full disk still
// shows.
struct Judged {
  std::size_t saved = 0;
  std::optional<std::pair<ProductFile, Verdict>> firstFailure;
  std::vector<ProductFile> failed;
};

Judged judgeBatch(const std::string& runDir, const std::vector<ProductFile>& files, const ToolEnd& aria2c,
                  const std::string& folder) {
  Judged judged;
  std::vector<std::string> broken;
  for (const ProductFile& file : files) {
    Verdict verdict = judgeProductFile(runDir + "/" + file.path);
    if (verdict.saved()) {
      ++judged.saved;
      continue;
    }
    // aria2c stops writing a file the disk has no room for and leaves it with its control file.
    if (verdict.failure == Failure::CutShort && aria2c.reportedDiskFull()) verdict.failure = Failure::DiskFull;
    if (!judged.firstFailure) judged.firstFailure.emplace(file, verdict);
    judged.failed.push_back(file);
    if (insideFolder(file.path, folder)) broken.push_back(runDir + "/" + file.path);
  }
  // A broken file would be taken for a whole one by a later look into the folder.
  for (const std::string& path : broken) {
    deleteFile(path + ".aria2");
    deleteFile(path);
  }
  return judged;
}

// The failed files as the task keeps them: their paths inside the product's folder, which
// replaces the folder (relative to the run directory) they were listed under.
std::vector<util::ProductFileEntry> failedEntries(const std::vector<ProductFile>& failed, const std::string& folder) {
  std::vector<util::ProductFileEntry> entries;
  for (const ProductFile& file : failed)
    if (insideFolder(file.path, folder)) entries.push_back({file.address, file.path.substr(folder.size() + 1)});
  return entries;
}

// The folder a batch's files end in: the product's name, or where that would be hidden, one of the
// task's own.
std::string productFolderName(const std::string& title, const std::string& taskId) {
  return util::visibleFileName(title, "商品" + taskId);
}

// The status text of a batch that left files missing.
std::string failedText(std::size_t listed, std::size_t failed, const ProductFile& first, const Verdict& why,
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

std::vector<std::string> productBatchCommand(const std::string& taskId) {
  return aria2cCommand(5, "Download/" + taskId + "/" + taskId + ".txt");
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

bool insideFolder(const std::string& path, const std::string& folder) {
  const std::string prefix = folder + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  const std::string subfolder = rest.substr(0, slash);
  const std::string name = rest.substr(slash + 1);
  return !subfolder.empty() && !name.empty() && util::safeFileName(subfolder) == subfolder &&
         util::safeFileName(name) == name;
}

void downloadProductBatch(util::Frontend& frontend, const std::string& taskId) {
  const util::TaskRow task(frontend.taskList(util::ListKind::Goods), taskId);
  task.setState(util::TaskState::Downloading);
  frontend.setStatusText("开始下载视频、图片等文件...");
  journalTask(frontend.runDir(), TaskJournal::Kind::Product, taskId, productFolderName(task.title(), taskId));

  ProductProgress progress;
  Aria2cFigures figures(frontend.runDir());
  ToolEnd aria2c("aria2c");
  std::string lines;
  aria2c.setExit(runCommand(
      productBatchCommand(taskId),
      [&](std::string_view piece) {
        aria2c.feed(piece);
        if (auto text = progress.feed(piece)) task.setProgress(*text);
        // Each file aria2c reports complete is journaled: after a kill only those count as whole.
        lines.append(piece);
        for (std::size_t end = lines.find('\n'); end != std::string::npos; end = lines.find('\n')) {
          const std::string line = lines.substr(0, end);
          lines.erase(0, end + 1);
          const std::size_t at = line.find(completeNotice);
          if (at == std::string::npos) continue;
          std::string path(util::trimWideSpaces(line.substr(at + completeNotice.size())));
          while (!path.empty() && (path.back() == '\r' || path.back() == ' ')) path.pop_back();
          if (!path.empty())
            TaskJournal(frontend.runDir()).update(taskId, [&path](TaskJournal::Entry& e) { e.done.push_back(path); });
        }
        if (lines.size() > 65536) lines.erase(0, lines.size() - 4096);
        if (figures.feed(piece)) task.setFigures(figures.figures());
      },
      &frontend));
  task.setFigures(endFigures(figures));
  // The program is closing: aria2c goes on in the task folder, which keeps its name and its list.
  if (frontend.closing()) return;

  const std::string& runDir = frontend.runDir();
  const std::string download = runDir + "/Download/";
  const std::string listPath = download + taskId + "/" + taskId + ".txt";
  const std::vector<ProductFile> files = productListFiles(readWhole(listPath));
  const Judged judged = judgeBatch(runDir, files, aria2c, "Download/" + taskId);
  const std::size_t saved = judged.saved;
  const auto& firstFailure = judged.firstFailure;
  deleteFile(listPath);

  // The name comes from the page: as one safe component it cannot lead out of Download/.
  const std::string productFolder = download + productFolderName(task.title(), taskId);
  const bool renamed = renamePath(download + taskId, productFolder);
  unjournalTask(frontend.runDir(), taskId);
  const std::string folder = renamed ? productFolder : download + taskId;
  const int listed = static_cast<int>(files.size());
  // What a later retry of the failed files needs.
  frontend.taskList(util::ListKind::Goods).change(taskId, [&](util::Task& record) {
    if (auto* product = std::get_if<util::ProductTask>(&record)) {
      product->savedPath = folder;
      product->listedFiles = listed;
      product->savedFiles = static_cast<int>(saved);
      product->failedFiles = failedEntries(judged.failed, "Download/" + taskId);
    }
  });
  // The cell ends on the files that are really there, whatever aria2c announced.
  if (listed > 0) task.setProgress(productProgressText(static_cast<int>(saved), listed));
  util::TaskState ended = util::TaskState::Failed;
  // The texts name the folder as the user knows it, not through an installed program's link.
  const std::string shown = util::userPath(runDir, folder);
  if (firstFailure && (frontend.stopAsked() || aria2c.signalled())) {
    frontend.setStatusText(stoppedText(files.size(), saved, shown));
  } else if (firstFailure) {
    frontend.setStatusText(
        failedText(files.size(), files.size() - saved, firstFailure->first, firstFailure->second, shown));
  } else if (listed == 0) {
    frontend.setStatusText("下载失败：下载列表中没有文件");
  } else {
    frontend.setStatusText("已全部下载完成, 文件保存在：" + shown);
    ended = util::TaskState::Done;
  }
  task.setState(ended);
  frontend.playNotice();
  frontend.taskEnded(util::ListKind::Goods, taskId, ended);
}

}  // namespace download

namespace download {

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
  // The folder as aria2c, started in the run directory, names it.
  const std::string folder = record->savedPath.substr(runDir.size() + 1);
  const std::string listName = folder + "/" + taskId + ".txt";
  std::vector<Aria2cEntry> entries;
  std::vector<ProductFile> files;
  for (const util::ProductFileEntry& file : record->failedFiles) {
    const std::size_t slash = file.path.rfind('/');
    const std::string dir = slash == std::string::npos ? folder : folder + "/" + file.path.substr(0, slash);
    entries.push_back({file.address, dir, file.path.substr(slash == std::string::npos ? 0 : slash + 1)});
    files.push_back({file.address, folder + "/" + file.path});
  }
  if (!(std::ofstream(runDir + "/" + listName, std::ios::binary) << aria2cList(entries))) {
    frontend.setStatusText("重新下载失败：无法写入下载列表：" + runDir + "/" + listName);
    return false;
  }

  const util::TaskRow task(list, taskId);
  const int listed = record->listedFiles;
  const int savedBefore = record->savedFiles;
  task.setState(util::TaskState::Downloading);
  task.setProgress(productProgressText(savedBefore, listed));
  frontend.setStatusText("开始重新下载失败的文件...");
  ProductProgress progress;
  Aria2cFigures figures(runDir);
  ToolEnd aria2c("aria2c");
  aria2c.setExit(runCommand(
      aria2cCommand(5, listName),
      [&](std::string_view piece) {
        aria2c.feed(piece);
        if (progress.feed(piece)) task.setProgress(productProgressText(savedBefore + progress.itemsDone(), listed));
        if (figures.feed(piece)) task.setFigures(figures.figures());
      },
      &frontend));
  task.setFigures(endFigures(figures));
  if (frontend.closing()) return true;

  const Judged judged = judgeBatch(runDir, files, aria2c, folder);
  deleteFile(runDir + "/" + listName);
  const int saved = savedBefore + static_cast<int>(judged.saved);
  list.change(taskId, [&](util::Task& changed) {
    if (auto* product = std::get_if<util::ProductTask>(&changed)) {
      product->savedFiles = saved;
      product->failedFiles = failedEntries(judged.failed, folder);
    }
  });
  task.setProgress(productProgressText(saved, listed));
  util::TaskState ended = util::TaskState::Done;
  if (judged.firstFailure && (frontend.stopAsked() || aria2c.signalled())) {
    ended = util::TaskState::Failed;
    frontend.setStatusText(stoppedText(static_cast<std::size_t>(listed), static_cast<std::size_t>(saved),
                                       util::userPath(runDir, record->savedPath)));
  } else if (judged.firstFailure) {
    ended = util::TaskState::Failed;
    frontend.setStatusText(failedText(static_cast<std::size_t>(listed), static_cast<std::size_t>(listed - saved),
                                      judged.firstFailure->first, judged.firstFailure->second,
                                      util::userPath(runDir, record->savedPath)));
  } else {
    frontend.setStatusText("已全部下载完成, 文件保存在：" + util::userPath(runDir, record->savedPath));
  }
  task.setState(ended);
  frontend.playNotice();
  frontend.taskEnded(util::ListKind::Goods, taskId, ended);
  return true;
}

}  // namespace download
