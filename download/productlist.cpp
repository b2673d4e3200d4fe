#include "download/productlist.h"

#include <utility>

#include "download/aria2clist.h"
#include "util/fileutil.h"
#include "util/safename.h"
#include "util/text.h"

namespace download {

ProductBatch productBatch(const std::string& taskId, std::vector<BatchFile> files) {
  return {taskId, productTaskFolder(taskId), std::move(files)};
}

std::string productTaskFolder(const std::string& taskId) { return "Download/" + taskId; }

std::string productListPath(const std::string& folder, const std::string& taskId) {
  return folder + "/" + taskId + ".txt";
}

std::string batchFilePath(const ProductBatch& batch, const BatchFile& file) {
  return file.folder.empty() ? batch.folder + "/" + file.name : batch.folder + "/" + file.folder + "/" + file.name;
}

std::string productListText(const ProductBatch& batch) {
  std::vector<Aria2cEntry> entries;
  entries.reserve(batch.files.size());
  for (const BatchFile& file : batch.files)
    entries.push_back({file.address, file.folder.empty() ? batch.folder : batch.folder + "/" + file.folder, file.name});
  return aria2cList(entries);
}

bool writeProductList(const std::string& runDir, const ProductBatch& batch) {
  return util::ensureDirectory(runDir + "/" + batch.folder) &&
         util::writeWholeFile(runDir + "/" + productListPath(batch.folder, batch.taskId), productListText(batch));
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

}  // namespace download
