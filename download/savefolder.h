#pragma once

#include <string>

namespace download {

// Where a finished file went.
struct SaveResult {
  bool inFolder = false;  // it is in the save folder
  std::string path;       // where it is now; empty when the source was not there
  std::string folder;     // the save folder that was asked for
};

// Moves file into folder as fileName (the first free "STEM (N).EXT" when taken). A folder that
// cannot be made or written, or a disk that cannot take the file, leaves the file where it is,
// renamed to fileName (or the first free name beside it), so the user's name is kept either way.
SaveResult saveToFolder(const std::string& file, const std::string& folder, const std::string& fileName);

// The status text for a file that the save folder could not take:
// "保存目录无法写入：FOLDER，文件留在：PATH".
std::string unwritableFolderText(const SaveResult& result);

}  // namespace download
