// libFuzzer target for the JSON path reader: any bytes as a document, queried by fixed paths and by
// a path taken from the input. Checks that a failed parse leaves nothing to query and that the
// compact JSON of a parsed document reads back to the same text (lone surrogates, numbers beyond
// double range and wide integers included, which go through the reader's repair pass).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/jsonreader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // "PATH\0DOCUMENT" queries PATH as well; without a NUL byte the whole input is the document.
  const std::size_t nul = input.find('\0');
  const std::string_view path = nul == std::string_view::npos ? std::string_view() : input.substr(0, nul);
  const std::string_view document = nul == std::string_view::npos ? input : input.substr(nul + 1);

  util::JsonReader reader;
  const bool parsed = reader.parse(document);
  const char* const paths[] = {"", "a", "store.playUrlList[0].playUrl", "[0]", "[1][0].x", "a.b.c"};
  for (const char* p : paths) {
    (void)reader.textAt(p);
    (void)reader.countAt(p);
  }
  (void)reader.textAt(path);
  (void)reader.textAt(path, true);
  (void)reader.countAt(path);

  if (!parsed) {
    if (!reader.textAt("").empty() || reader.countAt("") != 0) std::abort();
    return 0;
  }
  // The backslash substitute may turn compact JSON into other JSON on purpose; skip those documents.
  const std::string json = reader.textAt("", true);
  if (json.find('\\') != std::string::npos || document.find("\\u2400") != std::string_view::npos ||
      document.find("\xE2\x90\x80") != std::string_view::npos) {
    return 0;
  }
  // An infinity is written as null in JSON, so only the JSON text has to survive a second reading then.
  const std::string text = reader.textAt("");
  const bool infinite = text.find("Infinity") != std::string::npos;
  if (json == "null") {
    if (text != "Infinity" && text != "-Infinity") std::abort();
    return 0;
  }
  util::JsonReader again;
  if (!again.parse(json) || again.textAt("", true) != json) std::abort();
  if (!infinite && again.textAt("") != text) std::abort();
  return 0;
}
