#include "util/jsonreader.h"

// Placeholder until the simdjson implementation lands.
namespace util {
struct JsonReader::Impl {};
JsonReader::JsonReader() = default;
JsonReader::~JsonReader() = default;
JsonReader::JsonReader(JsonReader&&) noexcept = default;
JsonReader& JsonReader::operator=(JsonReader&&) noexcept = default;
bool JsonReader::parse(std::string_view) { return false; }
std::string JsonReader::textAt(std::string_view, bool) const { return {}; }
std::size_t JsonReader::countAt(std::string_view) const { return 0; }
}  // namespace util
