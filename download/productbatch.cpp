#include "download/productbatch.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "download/processrunner.h"
#include "download/taskjournal.h"
#include "util/frontend.h"
#include "util/safename.h"
#include "util/text.h"

namespace download {

namespace {

// Non-overlapping occurrences of "complete" in any letter case, so "completed" counts too.
int countComplete(std::string_view piece) {
  static constexpr std::string_view word = "complete";
  int count = 0;
  for (std::size_t i = 0; i + word.size() <= piece.size();) {
    bool same = true;
    for (std::size_t k = 0; k < word.size() && same; ++k) {
      char c = piece[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == word[k];
    }
    if (same) {
      ++count;
      i += word.size();
    } else {
      ++i;
    }
  }
  return count;
}

// The integer at the start of text as aria2c writes it; 0 when there is none.
int leadingInteger(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || value < 0 || value > 1'000'000'000) return 0;
  return static_cast<int>(value);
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
  if (piece.find("complete") == std::string_view::npos) return std::nullopt;
  itemsDone_ += countComplete(piece);
  return productProgressText(itemsDone_, itemTotal_);
}

std::vector<std::string> productBatchCommand(const std::string& taskId) {
  return {"Bin/aria2c", "-c", "--max-concurrent-downloads=5",
          "--input-file=Download/" + taskId + "/" + taskId + ".txt"};
}

void downloadProductBatch(util::Frontend& frontend, const std::string& taskId, int row) {
  util::TaskList& list = frontend.taskList(util::ListKind::Goods);
  list.setCell(row, util::column::state, util::state::downloading);
  frontend.setStatusText("开始下载视频、图片等文件...");
  journalTask(frontend.runDir(), TaskJournal::Kind::Product, taskId, util::safeFileName(list.cell(row, util::column::name)));

  ProductProgress progress;
  runCommand(
      productBatchCommand(taskId),
      [&](std::string_view piece) {
        if (auto text = progress.feed(piece)) list.setCell(row, util::column::progress, *text);
      },
      &frontend);
  // The program is closing: aria2c goes on in the task folder, which keeps its name and its list.
  if (frontend.closing()) return;

  const std::string download = frontend.runDir() + "/Download/";
  deleteFile(download + taskId + "/" + taskId + ".txt");
  // The name comes from the page: as one safe component it cannot lead out of Download/.
  const std::string productFolder = download + util::safeFileName(list.cell(row, util::column::name));
  const bool renamed = renamePath(download + taskId, productFolder);
  unjournalTask(frontend.runDir(), taskId);
  frontend.setStatusText("已全部下载完成, 文件保存在：" + (renamed ? productFolder : download + taskId));
  list.setCell(row, util::column::state, util::state::done);
  frontend.playNotice();
}

}  // namespace download
