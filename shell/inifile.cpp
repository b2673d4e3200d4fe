#include "shell/inifile.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace shell {

namespace {

namespace pt = boost::property_tree;

// Keys are looked up as one path element each, so a "." inside a name is not a separator.
pt::ptree::path_type keyPath(const std::string& section, const std::string& key) {
  pt::ptree::path_type path(section, '\0');
  path /= pt::ptree::path_type(key, '\0');
  return path;
}

bool readTree(const std::string& path, pt::ptree& tree) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  try {
    pt::read_ini(in, tree);
    return true;
  } catch (const pt::ptree_error&) {
    tree.clear();
    return false;
  }
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

std::string IniFile::read(const std::string& section, const std::string& key,
                          const std::string& fallback) const {
  pt::ptree tree;
  if (!readTree(path_, tree)) return fallback;
  const auto value = tree.get_optional<std::string>(keyPath(section, key));
  return value ? *value : fallback;
}

bool IniFile::write(const std::string& section, const std::string& key,
                    const std::string& value) const {
  if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
  if (section.empty() || key.empty() || key.find_first_of("=[]\r\n") != std::string::npos) return false;

  pt::ptree tree;
  readTree(path_, tree);
  try {
    tree.put(keyPath(section, key), value);
  } catch (const pt::ptree_error&) {
    return false;
  }

  // Written beside the file and renamed over it, so that a failed write never leaves half a file.
  const std::string temporary = path_ + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    try {
      pt::write_ini(out, tree);
    } catch (const pt::ptree_error&) {
      out.close();
      std::remove(temporary.c_str());
      return false;
    }
    out.flush();
    if (!out) {
      out.close();
      std::remove(temporary.c_str());
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path_, ec);
  if (ec) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace shell
