#include "engine/bodydecoder.h"

#include <string>

#include <zstd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace engine {
namespace {

using engine_test::zlibPack;

std::string gzipPack(const std::string& text) { return zlibPack(text, 15 + 16); }
std::string deflatePack(const std::string& text) { return zlibPack(text, 15); }
std::string rawDeflatePack(const std::string& text) { return zlibPack(text, -15); }
std::string zstdPack(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

const std::string page = [] {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "window.rawData={\"goods\":" + std::to_string(i) + "};\n";
  return text;
}();

TEST(BodyDecoder, UndoesEachCodingAndChainsOfThem) {
  struct Case {
    const char* coding;
    std::string body;
  };
  const Case cases[] = {
      {"", page},
      {"identity", page},
      {"gzip", gzipPack(page)},
      {"GZip ", gzipPack(page)},
      {"x-gzip", gzipPack(page)},
      {"deflate", deflatePack(page)},
      {"deflate", rawDeflatePack(page)},  // servers that send raw deflate for "deflate"
      {"zstd", zstdPack(page)},
      {"gzip, zstd", zstdPack(gzipPack(page))},  // applied in the order listed
      {"gzip", gzipPack(page.substr(0, 100)) + gzipPack(page.substr(100))},  // two members
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding);
    auto decoded = decodeBody(c.coding, c.body, 64 << 20);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, page);
  }
}

TEST(BodyDecoder, GivesNothingForWhatCannotBeDecodedWithinTheCap) {
  std::string zeros(50 << 20, '\0');  // packs to a few tens of kilobytes
  struct Case {
    const char* what;
    const char* coding;
    std::string body;
    std::size_t cap;
  };
  const Case cases[] = {
      {"unknown coding", "compress", page, 64 << 20},
      {"corrupt gzip", "gzip", "not gzip at all", 64 << 20},
      {"truncated gzip", "gzip", gzipPack(page).substr(0, 200), 64 << 20},
      {"truncated zstd", "zstd", zstdPack(page).substr(0, 50), 64 << 20},
      {"corrupt br", "br", "\xff\xff\xff\xff", 64 << 20},
      {"gzip bomb", "gzip", gzipPack(zeros), 1 << 20},
      {"zstd bomb", "zstd", zstdPack(zeros), 1 << 20},
      // within the cap, but inflating more than a thousandfold: given up after the first MiB
      {"gzip bomb under the cap", "gzip", gzipPack(zeros), 64 << 20},
      {"zstd bomb under the cap", "zstd", zstdPack(zeros), 64 << 20},
      {"plain body over the cap", "", page, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decodeBody(c.coding, c.body, c.cap));
  }
  EXPECT_TRUE(decodeBody("", page, page.size()));  // exactly at the cap is fine
}

}  // namespace
}  // namespace engine
