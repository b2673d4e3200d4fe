#include "util/inifile.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include "util/text.h"

namespace util {

namespace {

// The file as lines, each kept as written so that a rewrite changes only the line it means to.
struct Lines {
  std::vector<std::string> text;
  std::string ending = "\n";
};

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<Lines> readLines(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string all;
  try {
    all.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
  if (all.starts_with("\xEF\xBB\xBF")) all.erase(0, 3);
  Lines lines;
  if (all.find("\r\n") != std::string::npos) lines.ending = "\r\n";
  for (const std::string_view line : textLines(all)) lines.text.emplace_back(line);
  return lines;
}

// The section a header line opens, or nullopt for any other line.
std::optional<std::string_view> sectionOf(std::string_view line) {
  line = trimmed(line);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return trimmed(line.substr(1, close - 1));
}

bool isComment(std::string_view line) {
  line = trimmed(line);
  return line.starts_with(';') || line.starts_with('#');
}

// The value when the line sets key, else nullopt.
std::optional<std::string_view> valueOf(std::string_view line, std::string_view key) {
  if (isComment(line)) return std::nullopt;
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos || !sameName(trimmed(line.substr(0, eq)), key)) return std::nullopt;
  return trimmed(line.substr(eq + 1));
}

// Where key stands in section: the line of its first setting, and the line after the section's
// last non-blank line (where a new key goes); nullopt for a missing section.
struct Place {
  std::optional<std::size_t> keyLine;
  std::size_t sectionEnd = 0;
};

std::optional<Place> find(const Lines& lines, std::string_view section, std::string_view key) {
  std::optional<Place> place;
  bool inside = false;
  for (std::size_t i = 0; i < lines.text.size(); ++i) {
    const std::string& line = lines.text[i];
    if (auto name = sectionOf(line)) {
      inside = sameName(*name, section);
      if (inside && !place) place = Place{std::nullopt, i + 1};
      continue;
    }
    if (!inside) continue;
    if (!trimmed(line).empty()) place->sectionEnd = i + 1;
    if (!place->keyLine && valueOf(line, key)) place->keyLine = i;
  }
  return place;
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

std::string IniFile::read(const std::string& section, const std::string& key,
                          const std::string& fallback) const {
  return lookup(section, key).value_or(fallback);
}

std::optional<std::string> IniFile::lookup(const std::string& section, const std::string& key) const {
  const auto lines = readLines(path_);
  if (!lines) return std::nullopt;
  const auto place = find(*lines, section, key);
  if (!place || !place->keyLine) return std::nullopt;
  return std::string(*valueOf(lines->text[*place->keyLine], key));
}

bool IniFile::exists() const {
  std::error_code ec;
  return std::filesystem::is_regular_file(path_, ec);
}

bool IniFile::write(const std::string& section, const std::string& key,
                    const std::string& value) const {
  if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
  if (section.empty() || key.empty() || key.find_first_of("=[]\r\n") != std::string::npos) return false;

  Lines lines;
  if (auto existing = readLines(path_)) lines = std::move(*existing);
  const std::string setting = key + "=" + value;
  if (auto place = find(lines, section, key); !place) {
    if (!lines.text.empty() && !trimmed(lines.text.back()).empty()) lines.text.emplace_back();
    lines.text.push_back("[" + section + "]");
    lines.text.push_back(setting);
  } else if (place->keyLine) {
    lines.text[*place->keyLine] = setting;
  } else {
    lines.text.insert(lines.text.begin() + static_cast<std::ptrdiff_t>(place->sectionEnd), setting);
  }

  // Written beside the file and renamed over it, so that a failed write never leaves half a file.
  const std::string temporary = path_ + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const std::string& line : lines.text) out << line << lines.ending;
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

}  // namespace util
