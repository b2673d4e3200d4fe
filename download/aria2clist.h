#pragma once

#include <string>
#include <vector>

namespace download {

// One file of an aria2c input list: where it comes from, and the folder and name it goes to
// (relative to the run directory).
struct Aria2cEntry {
  std::string address;  // a plain web address: no line break ever reaches the list
  std::string dir;
  std::string out;
};

// The text aria2c reads with --input-file: per entry the address, then " dir=DIR" and " out=NAME",
// each line ending in CR LF.
std::string aria2cList(const std::vector<Aria2cEntry>& entries);

// aria2c reading the list inputFile (relative to the run directory, the tools' working directory):
// it goes on with files an earlier run began, fetches concurrent files at a time, tries each three
// times and gives up a read that gets nothing for toolReadTimeoutSeconds, so that one held file
// fails the try instead of holding the task for minutes. options come before the list.
std::vector<std::string> aria2cCommand(int concurrent, const std::string& inputFile,
                                       const std::vector<std::string>& options = {});

}  // namespace download
