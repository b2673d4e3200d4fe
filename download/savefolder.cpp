/*
 * Moves a finished file into the save folder, falling back to a rename beside the source, and
 * words the status for that fallback.
 */
#include "download/savefolder.h"

#include <filesystem>

#include <unistd.h>

#include "download/processrunner.h"
#include "util/fileutil.h"

namespace download {

SaveResult saveToFolder(const std::string& file, const std::string& folder, const std::string& fileName) {
  SaveResult result;
  result.folder = folder;
  std::error_code ec;
  // A missing source returns before the folder is created, with inFolder false and path empty.
  if (!std::filesystem::exists(file, ec)) return result;
  // Adding an entry to a directory takes both write and search permission.
  if (!folder.empty() && util::ensureDirectory(folder) && ::access(folder.c_str(), W_OK | X_OK) == 0) {
    const std::string moved = moveToFreeName(file, folder + "/" + fileName);
    if (!moved.empty() && moved != file) {
      result.inFolder = true;
      result.path = moved;
      return result;
    }
  }
  // The file stays in its own folder, under the name it was meant to have.
  const std::string beside = std::filesystem::path(file).parent_path().string() + "/" + fileName;
  const std::string kept = moveToFreeName(file, beside);
  // If the rename yields no path either, the result names the source path.
  result.path = kept.empty() ? file : kept;
  return result;
}

std::string unwritableFolderText(const SaveResult& result) {
  return "保存目录无法写入：" + result.folder + "，文件留在：" + result.path;
}

}  // namespace download
