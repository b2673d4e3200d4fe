#include "download/aria2clist.h"

namespace download {

std::string aria2cList(const std::vector<Aria2cEntry>& entries) {
  std::string text;
  for (const Aria2cEntry& entry : entries)
    text += entry.address + "\r\n dir=" + entry.dir + "\r\n out=" + entry.out + "\r\n";
  return text;
}

}  // namespace download
