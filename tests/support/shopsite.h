#pragma once

// Test helpers shared by the capture, download, command-line and window tests of product and live
// capture: scratch folders, child processes started clean and stopped by their pid, a test CA, the fixture site of
// shop.py and the product pages it serves. Header-only, so that each test program can take it.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "engine/engine.h"
#include "tests/support/child.h"
#include "util/frontend.h"

namespace shop_test {

// A frontend (the plain one, or the window) that counts the looks at its product list: the page
// analysis takes one for each product page before it decides whether the page makes a task, so a
// test that checks that a page made nothing waits for that look instead of for a fixed time.
template <typename Frontend>
struct CountingLooks : Frontend {
  using Frontend::Frontend;
  util::TaskList& taskList(util::ListKind kind) override {
    if (kind == util::ListKind::Goods) ++goodsLooks;
    return Frontend::taskList(kind);
  }
  std::atomic<int> goodsLooks{0};
};

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A scratch folder removed at the end.
struct ScratchDir {
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "fetchora-shop-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  fs::path path;
};

// The environment of a program that the test starts clean: no proxy variables, no display.
inline std::vector<std::string> cleanEnvironment() {
  return {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "HOME=" + fs::temp_directory_path().string()};
}

// A program started by the test with a clean environment, its standard output on a pipe (its
// standard error the test's own, or nowhere); ended by SIGTERM at the end.
inline test_support::Child startClean(const std::vector<std::string>& argv, bool keepStderr = true) {
  using Errors = test_support::Child::Errors;
  return test_support::Child(argv, cleanEnvironment(), keepStderr ? Errors::ToTest : Errors::Dropped, SIGTERM);
}

// Runs argv to its end; its exit code and standard output.
struct Finished {
  int code = -1;
  std::string out;
};
inline Finished runToEnd(const std::vector<std::string>& argv, bool keepStderr = false) {
  test_support::Child process = startClean(argv, keepStderr);
  Finished result;
  result.out = process.readAll();
  result.code = process.wait();
  return result;
}

inline const std::vector<std::string>& siteNames() {
  static const std::vector<std::string> names = {"shop.test"};
  return names;
}

inline std::string fixturePath(const std::string& name) {
  return std::string(FETCHORA_SOURCE_DIR) + "/tests/support/" + name;
}

// A CA made with the openssl tool and a certificate for shop.test and 127.0.0.1 signed by it.
struct TestCa {
  explicit TestCa(const fs::path& dir) : caPem(dir / "ca.pem"), cert(dir / "site.pem"), key(dir / "site.key") {
    const std::string caKey = (dir / "ca.key").string(), csr = (dir / "site.csr").string(),
                      ext = (dir / "site.ext").string();
    std::string san = "subjectAltName=IP:127.0.0.1";
    for (const auto& name : siteNames()) san += ",DNS:" + name;
    writeFile(ext, san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    auto ok = [](const std::vector<std::string>& argv) {
      if (runToEnd(argv).code != 0) throw std::runtime_error("openssl failed");
    };
    ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        caKey, "-out", caPem.string(), "-days", "2", "-subj", "/CN=Shop Test CA", "-addext",
        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    ok({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        key.string(), "-out", csr, "-subj", "/CN=shop.test"});
    ok({"openssl", "x509", "-req", "-in", csr, "-CA", caPem.string(), "-CAkey", caKey, "-CAcreateserial",
        "-out", cert.string(), "-days", "2", "-extfile", ext});
    caText = readFile(caPem);
  }
  fs::path caPem, cert, key;
  std::string caText;
};

// shop.py serving root (over TLS when cert is given), or as a CONNECT-only proxy.
class Site {
public:
  explicit Site(const fs::path& root, const fs::path& cert = {}, const fs::path& key = {})
      : process_(startClean(arguments(root, cert, key))) {
    port_ = std::atoi(process_.readLine().c_str());
    if (port_ <= 0) throw std::runtime_error("fixture site did not start");
  }
  static std::vector<std::string> proxyArguments() {
    std::string names;
    for (const auto& name : siteNames()) names += (names.empty() ? "" : ",") + name;
    return {"python3", fixturePath("shop.py"), "--connect-proxy", "--names", names};
  }
  explicit Site(std::vector<std::string> argv) : process_(startClean(argv)) {
    port_ = std::atoi(process_.readLine().c_str());
    if (port_ <= 0) throw std::runtime_error("fixture proxy did not start");
  }
  int port() const { return port_; }
  test_support::Child& process() { return process_; }

private:
  static std::vector<std::string> arguments(const fs::path& root, const fs::path& cert, const fs::path& key) {
    std::vector<std::string> argv = {"python3", fixturePath("shop.py"), "--root", root.string()};
    if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert.string(), "--key", key.string()});
    return argv;
  }
  test_support::Child process_;
  int port_ = 0;
};

// A JSON string literal.
inline std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

inline std::string jsonList(const std::vector<std::string>& texts, const std::string& member = {}) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ",";
    out += member.empty() ? jsonText(texts[i]) : "{" + jsonText(member) + ":" + jsonText(texts[i]) + "}";
  }
  return out + "]";
}

struct Product {
  std::string name;
  std::string id;
  std::vector<std::string> mainImages;
  std::vector<std::string> videos;
  std::vector<std::string> descVideos;
  std::vector<std::vector<std::string>> blocks;  // description images, block by block
};

// A product page as the platform shapes it: the state after "window.rawData=", cut off before
// ,"hubOffset": by the rules.
inline std::string productPage(const Product& p) {
  std::string blocks = "[";
  for (std::size_t b = 0; b < p.blocks.size(); ++b)
    blocks += (b ? "," : "") + std::string("{\"contents\":") + jsonList(p.blocks[b], "imgUrl") + "}";
  blocks += "]";
  const std::string state = "{\"store\":{\"initDataObj\":{\"goods\":{\"goodsName\":" + jsonText(p.name) +
                            ",\"goodsID\":" + jsonText(p.id) + ",\"viewImageData\":" + jsonList(p.mainImages) +
                            ",\"videoGallery\":" + jsonList(p.videos, "url") +
                            ",\"descVideoGallery\":" + jsonList(p.descVideos) +
                            "},\"oakData\":{\"goods\":{\"decoration\":" + blocks + "}}}";
  return "<!DOCTYPE html><html><head><title>goods</title></head><body><script>window.rawData=" + state +
         ",\"hubOffset\":0}};</script></body></html>\n";
}

inline std::string livePage(const std::string& stream, const std::string& title) {
  return "<html><body><script>window.rawData={\"store\":{\"playUrlList\":[{\"playUrl\":" + jsonText(stream) +
         "}],\"liveInfo\":{\"name\":" + jsonText(title) + "},\"hubOffset\":1}};</script></body></html>";
}

// Bytes that differ from file to file and from run to run of the same seed never, beginning as a
// JPEG image does, so that a batch takes them for the image they stand for.
inline std::string mediaBytes(unsigned seed, std::size_t size) {
  std::string bytes(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 16);
  }
  const std::string_view jpeg = "\xFF\xD8\xFF\xE0";
  bytes.replace(0, std::min(size, jpeg.size()), jpeg.substr(0, std::min(size, jpeg.size())));
  return bytes;
}

// The rules file of the run directory, with decryptHosts for the fixture site.
inline void writeTestRules(const fs::path& runDir, const std::string& upstreamProxy = {}) {
  std::string rules = readFile(std::string(FETCHORA_SOURCE_DIR) + "/util/rules.ini");
  auto replaceLine = [&](const std::string& key, const std::string& value) {
    const std::size_t at = rules.find("\n" + key + "=");
    const std::size_t end = rules.find('\n', at + 1);
    rules.replace(at + 1, end - at - 1, key + "=" + value);
  };
  replaceLine("decryptHosts", "shop.test");
  replaceLine("upstreamProxy", upstreamProxy);
  writeFile(runDir / "Bin" / "rules.ini", rules);
}

// Every regular file below dir, relative to it.
inline std::vector<std::string> filesBelow(const fs::path& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_symlink() && it->is_regular_file()) files.push_back(fs::relative(it->path(), dir).string());
  std::sort(files.begin(), files.end());
  return files;
}

// curl as the WeChat client: through the engine at enginePort, trusting the engine's root.
inline Finished curlThrough(int enginePort, const fs::path& runDir, const std::string& url) {
  return runToEnd({"curl", "-q", "-s", "-S", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                   "127.0.0.1:" + std::to_string(enginePort), "--cacert", (runDir / "Bin" / "fetchora-root.crt").string(),
                   url},
                  true);
}

// A run directory with the real aria2c and rules for the fixture site, the site itself (pages over
// TLS as shop.test, media over plain HTTP at 127.0.0.1) and a product whose files are known.
struct ShopFixture {
  explicit ShopFixture(const fs::path& aria2c, const std::string& upstreamProxy = {})
      : run(scratch.path / "run"), ca(scratch.path) {
    fs::create_directories(run / "Bin");
    fs::create_directories(run / "Download");
    fs::create_symlink(aria2c, run / "Bin" / "aria2c");
    writeTestRules(run, upstreamProxy);
    fs::create_directories(scratch.path / "media");
    fs::create_directories(scratch.path / "pages");
    media = std::make_unique<Site>(scratch.path / "media");
    pages = std::make_unique<Site>(scratch.path / "pages", ca.cert, ca.key);

    product.name = "保温杯 500ml";
    product.id = "77";
    unsigned seed = 1;
    auto add = [&](const std::string& file, std::size_t size, const std::string& stored) {
      const std::string bytes = mediaBytes(seed++, size);
      writeFile(scratch.path / "media" / file, bytes);
      expected.push_back({stored, bytes});
      return "http://127.0.0.1:" + std::to_string(media->port()) + "/" + file;
    };
    product.mainImages = {add("m1.jpg", 30'000, "MainImages/1.jpg"), add("m2.jpg", 45'000, "MainImages/2.jpg")};
    product.videos = {add("v1.mp4", 700'000, "Videos/1.mp4")};
    product.descVideos = {add("d1.mp4", 300'000, "Videos/11.mp4")};
    product.blocks = {{add("b1.jpg", 5'000, "Description/2.jpg"), add("b2.jpg", 6'000, "Description/4.jpg"),
                       add("b3.jpg", 7'000, "Description/6.jpg")},
                      {add("b4.png", 8'000, "Description/3.png"), add("b5.jpg", 9'000, "Description/2-2.jpg")}};
    std::sort(expected.begin(), expected.end());
    servePage("goods.html", productPage(product));
  }

  void servePage(const std::string& file, const std::string& body) { writeFile(scratch.path / "pages" / file, body); }
  std::string pageUrl(const std::string& file = "goods.html") const {
    return "https://shop.test:" + std::to_string(pages->port()) + "/" + file + "?goods_id=77";
  }
  engine::TestConfig testConfig() const {
    engine::TestConfig config;
    config.extraRootsPem = {ca.caText};
    config.loopbackNames = siteNames();
    return config;
  }
  // Whether Download/<name> holds exactly the product's files, byte for byte.
  bool productFolderComplete(const std::string& name) const {
    const fs::path folder = run / "Download" / name;
    std::vector<std::string> want;
    for (const auto& [path, bytes] : expected) {
      if (readFile(folder / path) != bytes) return false;
      want.push_back(path);
    }
    return filesBelow(folder) == want;
  }

  ScratchDir scratch;
  fs::path run;
  TestCa ca;
  std::unique_ptr<Site> media;
  std::unique_ptr<Site> pages;
  Product product;
  std::vector<std::pair<std::string, std::string>> expected;  // path below the product folder, bytes
};

}  // namespace shop_test
