// What the engine's TLS offers and accepts, toward the client and toward the origin: TLS 1.2 only
// with ECDHE and authenticated encryption on the common curves, TLS 1.3 as it is.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace engine_test {
namespace {

// A decrypting engine of the test configuration, started on a free port.
class EngineTls : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(engine.start(0, recorder.handler())); }

  TempDir dir;
  TestPki pki{dir.path};
  Recorder recorder;
  engine::Engine engine{dir.path / "Bin", testConfig(pki)};
};

TEST_F(EngineTls, TheClientsSideTakesOnlyAeadSuitesOnCommonCurves) {
  struct Case {
    std::vector<std::string> offer;  // s_client's options
    std::string agreed;              // "(NONE)": no handshake
    std::string key = "";            // the key exchange's group, as s_client names it
  };
  // Under TLS 1.2 a client's groups also name the curves of certificates it takes (the leaf's is
  // P-256), so the key exchange's other groups are shown under TLS 1.3. Every offer names its
  // groups: the machine's OpenSSL configuration may order s_client's own.
  const std::vector<Case> cases = {
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, "(NONE)"},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA"}, "(NONE)"},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256"}, "(NONE)"},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA384"}, "(NONE)"},
      {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, "(NONE)"},
      {{"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, "(NONE)"},
      {{"-tls1_3", "-groups", "secp256k1"}, "(NONE)"},
      {{"-tls1_3", "-groups", "ffdhe2048"}, "(NONE)"},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384", "-groups", "X25519:P-256"}, "ECDHE-ECDSA-AES256-GCM-SHA384", "X25519"},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305", "-groups", "X25519:P-256"}, "ECDHE-ECDSA-CHACHA20-POLY1305", "X25519"},
      {{"-tls1_2", "-groups", "secp256k1:P-256"}, "ECDHE-ECDSA-AES128-GCM-SHA256", "prime256v1"},
      {{"-tls1_3", "-groups", "P-521"}, "TLS_AES_256_GCM_SHA384", "secp521r1"},
      {{"-tls1_3", "-groups", "P-384"}, "TLS_AES_256_GCM_SHA384", "secp384r1"},
      {{"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256", "-groups", "X25519"}, "TLS_CHACHA20_POLY1305_SHA256", "X25519"},
  };
  auto lineAfter = [](const std::string& out, const std::string& label) {
    std::size_t at = out.find(label);
    if (at == std::string::npos) return std::string("none");
    at += label.size();
    return out.substr(at, out.find('\n', at) - at);
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"openssl", "s_client", "-proxy", "127.0.0.1:" + std::to_string(engine.port()),
                                     "-connect", "shop.test:443", "-CAfile", engine.certificatePath()};
    argv.insert(argv.end(), c.offer.begin(), c.offer.end());
    std::string out = run(argv).out;
    SCOPED_TRACE(testing::PrintToString(c.offer));
    EXPECT_EQ(lineAfter(out, "Cipher is "), c.agreed);
    if (!c.key.empty()) {
      EXPECT_NE(lineAfter(out, "Server Temp Key: ").find(c.key), std::string::npos) << out;
    }
  }
}

TEST_F(EngineTls, AHelloInTheSsl2FormatEndsTheConnectionAtOnce) {
  std::string port = std::to_string(engine.port());
  std::string got = run({python(), fixture("hello.py"), port, "shop.test:443", "--sslv2"}).out;
  // "closed SECONDS": ended without an answer, well before the handshake's 15 s.
  ASSERT_EQ(got.rfind("closed ", 0), 0u) << got;
  EXPECT_LT(std::stod(got.substr(7)), 5.0) << got;
  // A TLS hello on the next connection is answered as ever.
  EXPECT_EQ(run({python(), fixture("hello.py"), port, "shop.test:443", "--sni", "shop.test"}).out.rfind("hello ", 0), 0u);
}

TEST_F(EngineTls, TheOriginsSideTakesOnlyAeadSuitesOnCommonCurves) {
  struct Case {
    std::vector<std::string> origin;  // the origin's TLS, TLS 1.2 at most
    bool answered;
  };
  const std::vector<Case> cases = {
      {{"--tls12-ciphers", "ECDHE-ECDSA-AES128-SHA"}, false},
      {{"--tls12-ciphers", "ECDHE-ECDSA-AES256-SHA384"}, false},
      {{"--tls12-ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256", "--curve", "secp256k1"}, false},
      {{"--tls12-ciphers", "ECDHE-ECDSA-AES256-GCM-SHA384"}, true},
      {{"--tls12-ciphers", "ECDHE-ECDSA-CHACHA20-POLY1305", "--curve", "secp384r1"}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::PrintToString(c.origin));
    RawOrigin origin(dir.path / ("log-" + std::to_string(i)), &pki, c.origin);
    std::string url = "https://shop.test:" + std::to_string(origin.port()) + "/page";
    Result got = run(curlVia(engine.port(), {"--cacert", engine.certificatePath(), "-w", "|%{http_code}", url}));
    if (c.answered) {
      EXPECT_EQ(got.out, "/page\n|200");
    } else {
      EXPECT_NE(got.out.find("TLS with shop.test failed"), std::string::npos) << got.out;
      EXPECT_NE(got.out.find("|502"), std::string::npos) << got.out;
    }
  }
}

}  // namespace
}  // namespace engine_test
