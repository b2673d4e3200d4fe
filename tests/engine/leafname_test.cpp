// Which names a leaf certificate is made for: the rule on its own, and end to end with hand-made
// ClientHellos inside decrypted tunnels.

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/requestroute.h"
#include "support.h"

namespace engine_test {
namespace {

struct NameCase {
  std::string name;
  std::string leaf;  // empty: refused
};

const std::string label63(63, 'a');
const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253 bytes

// Names as a client's SNI could carry them.
const std::vector<NameCase> sniCases = {
    {"shop.test", "shop.test"},
    {"Shop.TEST.", "shop.test"},
    {"xn--bcher-kva.example", "xn--bcher-kva.example"},
    {"a-b.c0.example", "a-b.c0.example"},
    {"1a.example", "1a.example"},
    {"localhost", "localhost"},
    {label63 + ".example", label63 + ".example"},
    {longest, longest},
    {"*", ""},
    {"*.com", ""},
    {"*.*.com", ""},
    {"a..b", ""},
    {".shop.test", ""},
    {"shop.test..", ""},
    {"-bad-.com", ""},
    {"bad-.com", ""},
    {"a_b.com", ""},
    {"a b.com", ""},
    {"b\xc3\xbc" "cher.example", ""},
    {std::string(64, 'a') + ".example", ""},
    {longest + "b", ""},
    {"127.0.0.1", ""},
    {"1.2.3", ""},
    {"::1", ""},
    {"[::1]", ""},
};

TEST(LeafName, OnlyHostNamesAndConnectLiteralsGetALeaf) {
  for (const NameCase& c : sniCases) EXPECT_EQ(engine::leafName(c.name, false), c.leaf) << c.name;
  // A CONNECT's target may be an IP literal (without SNI the leaf is made for it).
  EXPECT_EQ(engine::leafName("127.0.0.1", true), "127.0.0.1");
  EXPECT_EQ(engine::leafName("[::1]", true), "::1");
  EXPECT_EQ(engine::leafName("shop.test", true), "shop.test");
  EXPECT_EQ(engine::leafName("1.2.3", true), "");
}

TEST(LeafName, AClientAskingForAnyOtherNameGetsTheUnknownNameAlert) {
  TempDir dir;
  TestPki pki(dir.path);
  std::mutex mutex;
  std::vector<std::string> refused;
  engine::StartOptions options;
  options.refusedName = [&](std::string_view name) {
    std::lock_guard lock(mutex);
    refused.emplace_back(name);
  };
  Recorder recorder;
  engine::Engine engine(dir.path / "Bin", testConfig(pki));
  ASSERT_TRUE(engine.start(0, recorder.handler(), options));
  std::string port = std::to_string(engine.port());
  std::vector<std::future<Result>> answers;
  for (const NameCase& c : sniCases) {
    answers.push_back(std::async(std::launch::async, [&, name = c.name] {
      return run({python(), fixture("hello.py"), port, "shop.test:443", "--sni", name});
    }));
  }
  for (std::size_t i = 0; i < sniCases.size(); ++i) {
    const NameCase& c = sniCases[i];
    std::string got = answers[i].get().out;
    SCOPED_TRACE(c.name);
    // 112: unrecognized_name (RFC 8446 section 6.2).
    EXPECT_EQ(got.rfind(c.leaf.empty() ? "alert 112 " : "hello ", 0), 0u) << got;
  }
  {
    std::lock_guard lock(mutex);
    std::size_t refusedCases = 0;
    for (const NameCase& c : sniCases) refusedCases += c.leaf.empty();
    EXPECT_EQ(refused.size(), refusedCases);
    EXPECT_NE(std::find(refused.begin(), refused.end(), "*.com"), refused.end());
  }
  // The leaves made: for the lowered name without its dot; without SNI for the CONNECT's literal.
  std::string ca = engine.certificatePath();
  EXPECT_EQ(run({python(), fixture("hello.py"), port, "shop.test:443", "--leaf", "SHOP.test.", ca}).out,
            "DNS:shop.test\n");
  EXPECT_EQ(run({python(), fixture("hello.py"), port, "127.0.0.1:443", "--leaf", "127.0.0.1", ca}).out,
            "IP:127.0.0.1\n");
  EXPECT_EQ(run({python(), fixture("hello.py"), port, "127.0.0.1:443", "--no-sni"}).out.substr(0, 5), "hello");
  EXPECT_TRUE(recorder.all().empty());
}

}  // namespace
}  // namespace engine_test
