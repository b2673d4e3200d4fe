#pragma once

#include <optional>
#include <string>

namespace util {

// One INI file, read and written key by key like the profile functions: every read parses the file
// afresh; a write changes the key's own line (or adds one) and keeps every other line as it was,
// comments and lines it cannot read included. Names compare without regard to ASCII case and the
// first setting of a key counts. Values are kept verbatim (commas, "=" and ";" included); only
// surrounding blanks are not preserved.
class IniFile {
public:
  explicit IniFile(std::string path);

  const std::string& path() const { return path_; }

  // The value of key in section, or fallback when the file, the section or the key is missing.
  std::string read(const std::string& section, const std::string& key,
                   const std::string& fallback) const;
  // The value of key in section; nullopt when the file, the section or the key is missing.
  std::optional<std::string> lookup(const std::string& section, const std::string& key) const;
  bool exists() const;
  // False when the file could not be written or the value holds a line break or NUL, which would
  // otherwise smuggle extra lines into the file.
  bool write(const std::string& section, const std::string& key, const std::string& value) const;

private:
  std::string path_;
};

}  // namespace util
