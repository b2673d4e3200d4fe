#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace download {

// One file of a product batch: where aria2c fetches it from and where in the task's folder it goes.
struct BatchFile {
  std::string address;  // a plain web address: no line break ever reaches the list
  std::string folder;   // MainImages, Videos or Description
  std::string name;     // one safe file-name component, unique within its folder
};

// The files of one product task, in the order they are fetched, and the folder they go into.
struct ProductBatch {
  std::string taskId;
  // Relative to the run directory: the task's own Download/TASK, or for a retry the folder that
  // took the product's name.
  std::string folder;
  std::vector<BatchFile> files;
};

// A batch into the task's own folder Download/TASK.
ProductBatch productBatch(const std::string& taskId, std::vector<BatchFile> files);

// The task's own folder, relative to the run directory: Download/TASK.
std::string productTaskFolder(const std::string& taskId);

// Where the aria2c list of the task taskId lies inside folder: FOLDER/TASK.txt. Every reader and
// writer of a product list names it through this, lists an older run left included.
std::string productListPath(const std::string& folder, const std::string& taskId);

// Where file goes, relative to the run directory: FOLDER/SUBFOLDER/NAME.
std::string batchFilePath(const ProductBatch& batch, const BatchFile& file);

// The aria2c input list of batch: per file its address, " dir=FOLDER/SUBFOLDER" and " out=NAME",
// each line ending in CR LF.
std::string productListText(const ProductBatch& batch);

// Writes the list of batch to productListPath under runDir, making its folder first; false when
// either cannot be made.
bool writeProductList(const std::string& runDir, const ProductBatch& batch);

// One entry of a product list read back from disk: the address and "DIR/NAME" relative to the run
// directory.
struct ProductFile {
  std::string address;
  std::string path;
};

// The entries of a product list as productListText writes it (and as earlier runs wrote it): an
// address line, then " dir=DIR" and " out=NAME"; lines may end in CR LF or LF alone. An entry that
// names no file is left out.
std::vector<ProductFile> productListFiles(std::string_view listText);

// Whether path (relative to the run directory) names a file in a subfolder of folder (relative to
// the run directory too), as every entry of a batch does; only such files are ever removed.
bool insideFolder(const std::string& path, const std::string& folder);

}  // namespace download
