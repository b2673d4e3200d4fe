// The root in the user's own browsers' stores, with the real certutil and a fresh home: a Firefox
// profile made by certutil -N and no ~/.pki/nssdb; a profile that Firefox holds is left alone; an old
// root under the same nickname never stays listed.

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/browsertrust.h"
#include "engine/engine.h"
#include "util/text.h"
#include "tests/support/shopsite.h"

namespace fs = std::filesystem;

namespace {

// certutil -L of a store: the trust of "Fetchora Root" ("C,," when trusted for TLS servers), or
// empty when the store does not list it.
std::string listedTrust(const fs::path& store) {
  const shop_test::Finished listed = shop_test::runToEnd({"/usr/bin/certutil", "-L", "-d", "sql:" + store.string()});
  for (const std::string_view line : util::textLines(listed.out)) {
    if (line.rfind(capture::rootNickname, 0) != 0) continue;
    std::string rest(line.substr(std::string_view(capture::rootNickname).size()));
    rest.erase(0, rest.find_first_not_of(' '));
    return rest.substr(0, rest.find(' '));
  }
  return {};
}

// The PEM blocks certutil gives for the nickname.
int certificatesUnderTheNickname(const fs::path& store) {
  const shop_test::Finished listed =
      shop_test::runToEnd({"/usr/bin/certutil", "-L", "-d", "sql:" + store.string(), "-n", capture::rootNickname, "-a"});
  int count = 0;
  for (std::size_t at = 0; (at = listed.out.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++count;
  return count;
}

struct Home {
  Home() : home(scratch.path / "home"), profile(home / ".mozilla" / "firefox" / "abcd.default-release"),
           held(home / ".mozilla" / "firefox" / "efgh.other"), nssdb(home / ".pki" / "nssdb") {
    for (const fs::path& p : {profile, held}) {
      fs::create_directories(p);
      EXPECT_EQ(shop_test::runToEnd({"/usr/bin/certutil", "-N", "-d", "sql:" + p.string(), "--empty-password"}).code, 0);
    }
    // A folder of Firefox's without a store is no profile.
    fs::create_directories(home / ".mozilla" / "firefox" / "Crash Reports");
    const engine::Preparation prep = engine::prepareEngine(scratch.path / "Bin");
    certificate = prep.certificatePath;
  }
  shop_test::ScratchDir scratch;
  fs::path home, profile, held, nssdb;
  std::string certificate;
};

TEST(BrowserTrust, TrustAndUntrustInEveryStoreOfAFreshHome) {
  Home h;
  ASSERT_FALSE(fs::exists(h.nssdb));
  // An old root under the same nickname, left by an earlier run directory.
  const shop_test::TestCa old(h.scratch.path);
  ASSERT_EQ(shop_test::runToEnd({"/usr/bin/certutil", "-A", "-d", "sql:" + h.profile.string(), "-n",
                                 capture::rootNickname, "-t", "C,,", "-i", old.caPem.string()}).code, 0);
  // Firefox runs with the second profile: it holds the profile's lock.
  test_support::Child firefox = shop_test::startClean(
      {"python3", "-c",
       "import fcntl,sys,time; f=open(sys.argv[1],'w'); fcntl.lockf(f, fcntl.LOCK_EX); print('held', flush=True); time.sleep(120)",
       (h.held / ".parentlock").string()});
  ASSERT_EQ(firefox.readLine(), "held");

  std::vector<capture::StoreTrust> stores = capture::setRootTrust(h.home.string(), h.certificate, true);
  ASSERT_EQ(stores.size(), 3u);
  EXPECT_EQ(stores[0].store, h.nssdb.string());
  EXPECT_EQ(stores[0].result, capture::StoreTrust::Result::Changed);
  EXPECT_EQ(stores[1].store, h.profile.string());
  EXPECT_EQ(stores[1].result, capture::StoreTrust::Result::Changed);
  EXPECT_EQ(stores[2].store, h.held.string());
  EXPECT_EQ(stores[2].result, capture::StoreTrust::Result::Busy);
  EXPECT_FALSE(capture::allAsAsked(stores));
  EXPECT_EQ(capture::trustStatusText(stores, true),
            "已在本机浏览器中信任证书：2 个证书库已更改；未能更改 " + h.held.string() + "（Firefox 正在使用这个配置，请先关闭 Firefox）");
  EXPECT_EQ(capture::storeLine(stores[2]), "busy " + h.held.string() + ": Firefox 正在使用这个配置，请先关闭 Firefox");
  EXPECT_EQ(listedTrust(h.nssdb), "C,,");
  EXPECT_EQ(listedTrust(h.profile), "C,,");
  EXPECT_EQ(certificatesUnderTheNickname(h.profile), 1) << "the old root stayed";
  EXPECT_EQ(listedTrust(h.held), "");
  EXPECT_EQ(fs::status(h.nssdb).permissions() & fs::perms::all, fs::perms::owner_all);

  firefox.signal(SIGTERM);
  firefox.wait();
  stores = capture::setRootTrust(h.home.string(), h.certificate, false);
  ASSERT_EQ(stores.size(), 3u);
  EXPECT_EQ(stores[0].result, capture::StoreTrust::Result::Changed);
  EXPECT_EQ(stores[1].result, capture::StoreTrust::Result::Changed);
  EXPECT_EQ(stores[2].result, capture::StoreTrust::Result::AlreadySo);
  EXPECT_TRUE(capture::allAsAsked(stores));
  EXPECT_EQ(capture::trustStatusText(stores, false), "已取消信任：2 个证书库已更改");
  for (const fs::path& store : {h.nssdb, h.profile, h.held}) EXPECT_EQ(listedTrust(store), "") << store;
  // Untrusting again changes nothing and still succeeds.
  stores = capture::setRootTrust(h.home.string(), h.certificate, false);
  EXPECT_TRUE(capture::allAsAsked(stores));
  EXPECT_EQ(capture::storeLine(stores[0]), "unchanged " + h.nssdb.string());
}

TEST(BrowserTrust, WithoutCertutilEveryStoreFailsAndSaysWhy) {
  Home h;
  const std::vector<capture::StoreTrust> stores =
      capture::setRootTrust(h.home.string(), h.certificate, true, (h.scratch.path / "no-certutil").string());
  ASSERT_FALSE(stores.empty());
  EXPECT_FALSE(capture::allAsAsked(stores));
  for (const auto& store : stores) EXPECT_EQ(store.result, capture::StoreTrust::Result::Failed) << store.store;
  EXPECT_FALSE(fs::exists(h.nssdb / "cert9.db"));
}

}  // namespace
