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
// "Downloading N item(s)" notice, one item done for each "complete" it prints.
class ProductProgress {
public:
  // The text for the progress cell after this piece, or nothing when the piece leaves it as it is.
  std::optional<std::string> feed(std::string_view piece);
  int itemTotal() const { return itemTotal_; }
  int itemsDone() const { return itemsDone_; }

private:
  int itemTotal_ = 0;
  int itemsDone_ = 0;
};

// "25 % (3 / 12)"; never above 100 %: more items done than announced reads as the total twice.
std::string productProgressText(int itemsDone, int itemTotal);

// The aria2c command of a batch: relative paths, the run directory being the working directory.
std::vector<std::string> productBatchCommand(const std::string& taskId);

// Downloads the batch of row of lstGoodsVideo, whose aria2c list Download/TASK/TASK.txt the page
// analysis has written, shows its progress in the row, removes the list and gives the folder the
// product's name (column 4, made one safe file-name component). Returns when aria2c has ended.
void downloadProductBatch(util::Frontend& frontend, const std::string& taskId, int row);

}  // namespace download
