// Which certificate chains the replay browser may accept: only the engine's own, for the host asked.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/rootchain.h"
#include "support.h"

namespace {

std::string der(const std::filesystem::path& pem) {
  engine_test::Result result = engine_test::run({"openssl", "x509", "-in", pem.string(), "-outform", "DER"});
  return result.out;
}

TEST(RootChain, OnlyTheLeafOfTheRootForItsHost) {
  engine_test::TempDir dir;
  engine_test::TestPki pki(dir.path);
  const std::string root = der(pki.caPem), leaf = der(pki.originCert), self = der(pki.selfCert);
  const std::string otherRoot = engine_test::readFile(pki.selfCert);
  ASSERT_FALSE(root.empty());
  ASSERT_FALSE(leaf.empty());

  const struct {
    const char* what;
    std::vector<std::string> chain;
    std::string rootPem;
    std::string host;
    bool accepted;
  } cases[] = {
      {"leaf and root", {leaf, root}, pki.caText, "shop.test", true},
      {"an IP address in the leaf", {leaf, root}, pki.caText, "127.0.0.1", true},
      {"a host the leaf does not name", {leaf, root}, pki.caText, "elsewhere.test", false},
      {"a name below the leaf's", {leaf, root}, pki.caText, "a.shop.test", false},
      {"the leaf alone", {leaf}, pki.caText, "shop.test", false},
      {"another root", {leaf, root}, otherRoot, "shop.test", false},
      {"ends in the root but the leaf is another's", {self, root}, pki.caText, "self.test", false},
      {"bytes behind the last certificate", {leaf, root + "x"}, pki.caText, "shop.test", false},
      {"bytes behind the leaf", {leaf + "x", root}, pki.caText, "shop.test", false},
      {"the root alone for its own name", {root, root}, pki.caText, "Capture Test CA", false},
      {"no host", {leaf, root}, pki.caText, "", false},
      {"no root text", {leaf, root}, "", "shop.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::chainEndsInRoot(c.chain, c.rootPem, c.host), c.accepted) << c.what;
}

}  // namespace
