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

}  // namespace download
