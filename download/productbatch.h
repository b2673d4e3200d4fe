#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/productlist.h"

namespace util {
class Frontend;
}

namespace download {

// The progress cell of a product batch, from aria2c's output: the item total from its
// "Downloading N item(s)" notice, one item done for each "Download complete:" notice. Its other
// lines that hold the word (the result legend "(OK):download completed.", "not complete" notices of
// failed files) count nothing.
class ProductProgress {
public:
  // The text for the progress cell after this piece, or nothing when the piece leaves it as it is.
  std::optional<std::string> feed(std::string_view piece);
  int itemTotal() const { return itemTotal_; }
  int itemsDone() const { return itemsDone_; }

private:
  int itemTotal_ = 0;
  int itemsDone_ = 0;
  std::string carry_;  // the end of the last piece, so that a notice split across pieces counts once
};

// "25 % (3 / 12)"; never above 100 %: more items done than announced reads as the total twice.
std::string productProgressText(int itemsDone, int itemTotal);

// The aria2c command of batch: it reads the batch's list, paths relative to the run directory (the
// tools' working directory).
std::vector<std::string> productBatchCommand(const ProductBatch& batch);

// Downloads batch, the files of the product task batch.taskId of lstGoodsVideo, into Download/TASK:
// writes its aria2c list there, shows its progress in the row, then checks every file. The list is
// removed and the folder given the product's name (made one safe file-name component) either way;
// the row ends "下载完成" only when every file is whole, else "下载失败" with the count of saved
// files kept in the progress cell, and the broken files removed; a list that cannot be written
// ends it "下载失败" with no file listed. Returns when aria2c has ended.
void downloadProductBatch(util::Frontend& frontend, const ProductBatch& batch);

// Fetches again, into the same folder, the files of the product task taskId whose batch ended
// "下载失败": only those that failed, the others left as they are. The row goes "下载中..." and ends
// "下载完成" or "下载失败", its progress cell counting every file of the list that is saved. False
// (and nothing done) for a task that did not end so, or whose list cannot be written.
bool retryFailedProductFiles(util::Frontend& frontend, const std::string& taskId);

}  // namespace download
