#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The aria2c command of a batch: relative paths, the run directory being the working directory.
std::vector<std::string> productBatchCommand(const std::string& taskId);

// One entry of a batch's aria2c list: where the file comes from and where aria2c puts it
// ("DIR/NAME", relative to the run directory).
struct ProductFile {
  std::string address;
  std::string path;
};

// The entries of an aria2c list as the page analysis writes it: an address line, then " dir=DIR"
// and " out=NAME", each line ending in CR LF.
std::vector<ProductFile> productListFiles(std::string_view listText);

// Whether path (relative to the run directory) names a file in a subfolder of folder (relative to
// the run directory too), as every entry the page analysis writes does; only such files are ever
// removed.
bool insideFolder(const std::string& path, const std::string& folder);

// Downloads the batch of the product task taskId of lstGoodsVideo, whose aria2c list
// Download/TASK/TASK.txt the page analysis has written, shows its progress in the row, then checks
// every listed file. The list is removed and the folder given the product's name (made one safe
// file-name component)
// either way; the row ends "下载完成" only when every file is whole, else "下载失败" with the count
// of saved files kept in the progress cell, and the broken files removed. Returns when aria2c has
// ended.
void downloadProductBatch(util::Frontend& frontend, const std::string& taskId);

// Fetches again, into the same folder, the files of the product task taskId whose batch ended
// "下载失败": only those that failed, the others left as they are. The row goes "下载中..." and ends
// "下载完成" or "下载失败", its progress cell counting every file of the list that is saved. False
// (and nothing done) for a task that did not end so, or whose list cannot be written.
bool retryFailedProductFiles(util::Frontend& frontend, const std::string& taskId);

}  // namespace download
