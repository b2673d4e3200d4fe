// The desktop proxy setting through GNOME's keyfile store and KDE's kioslaverc in a scratch
// XDG_CONFIG_HOME: no desktop session needed, the user's own settings never touched.

#include "engine/systemproxy.h"

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "support.h"
#include "tests/support/wait.h"

namespace engine_test {
namespace {

// The processes that pid started (from any of its threads).
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

class SystemProxyTest : public ::testing::Test {
 protected:
  std::vector<std::string> env(bool gnome = true) const {
    std::vector<std::string> out = {"XDG_CONFIG_HOME=" + (dir.path / "config").string(),
                                    "HOME=" + dir.path.string(),
                                    std::string("GSETTINGS_BACKEND=") + (gnome ? "keyfile" : "memory")};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
  std::string mode() const { return get("org.gnome.system.proxy", "mode"); }
  // Whether gsettings gives value for the mode within bound.
  bool modeBecomes(const std::string& value, std::chrono::seconds bound) const {
    return test_support::waitUntil([&] { return mode() == value; }, bound, std::chrono::milliseconds(50));
  }
  std::string get(const std::string& schema, const std::string& key) const {
    std::string out = run({"gsettings", "get", schema, key}, env()).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void set(const std::string& schema, const std::string& key, const std::string& value) const {
    ASSERT_EQ(run({"gsettings", "set", schema, key, value}, env()).code, 0);
  }
  std::vector<std::string> helper(const std::string& command) const {
    return {FETCHORA_ENGINE_HELPER, command, bin.string()};
  }
  void setBefore() const {
    set("org.gnome.system.proxy", "mode", "auto");
    set("org.gnome.system.proxy.http", "host", "proxy.internal.test");
    set("org.gnome.system.proxy.http", "port", "3128");
  }
  void expectBefore() const {
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.internal.test'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "3128");
    EXPECT_EQ(get("org.gnome.system.proxy.https", "host"), "''");
    EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "0");
  }
  void expectOurs(const std::string& port) const {
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), port);
    EXPECT_EQ(get("org.gnome.system.proxy.https", "host"), "'127.0.0.1'");
    EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), port);
  }

  TempDir dir;
  std::filesystem::path bin = dir.path / "Bin";
  std::vector<std::string> extra;
};

TEST_F(SystemProxyTest, GnomeSettingIsSetWhileRunningAndPutBackOnStop) {
  setBefore();
  Child engine(helper("run"), env());
  std::string line = engine.readLine();
  ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
  expectOurs(line.substr(6));
  EXPECT_EQ(childrenOf(engine.pid()).size(), 1u);  // the guard
  engine.kill(SIGTERM);
  EXPECT_EQ(engine.wait(), 0);
  expectBefore();
  EXPECT_FALSE(std::filesystem::exists(bin / "system-proxy.saved"));
}

TEST_F(SystemProxyTest, AKilledRunIsUndoneByItsGuardAtOnce) {
  setBefore();
  Child engine(helper("run"), env());
  std::string line = engine.readLine();
  ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
  expectOurs(line.substr(6));
  const auto start = std::chrono::steady_clock::now();
  engine.kill(SIGKILL);
  engine.wait();
  // Promised within 2 s; the bound here is wider so that a loaded machine does not fail it.
  EXPECT_TRUE(modeBecomes("'auto'", std::chrono::seconds(10)));
  // The guard is done once the save file has gone.
  test_support::waitUntil([&] { return !std::filesystem::exists(bin / "system-proxy.saved"); }, std::chrono::seconds(10),
                          std::chrono::milliseconds(50));
  std::cout << "put back after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";
  expectBefore();
  EXPECT_FALSE(std::filesystem::exists(bin / "system-proxy.saved"));
  EXPECT_EQ(run(helper("prepare"), env()).out, "restored 0\n");
}

TEST_F(SystemProxyTest, AKilledRunWhoseGuardDiedTooIsUndoneByTheNextPreparation) {
  setBefore();
  Child engine(helper("run"), env());
  std::string line = engine.readLine();
  ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
  const std::vector<pid_t> guards = childrenOf(engine.pid());
  ASSERT_EQ(guards.size(), 1u);
  ::kill(guards[0], SIGKILL);
  engine.kill(SIGKILL);
  engine.wait();
  expectOurs(line.substr(6));  // nothing could put it back
  Result prepared = run(helper("prepare"), env());
  EXPECT_EQ(prepared.out, "restored 1\n");
  expectBefore();
  // A second preparation has nothing left to do and changes nothing.
  EXPECT_EQ(run(helper("prepare"), env()).out, "restored 0\n");
  expectBefore();
}

TEST_F(SystemProxyTest, AStopAfterItsGuardWasEndedStillPutsTheSettingBack) {
  setBefore();
  Child engine(helper("run"), env());
  ASSERT_EQ(engine.readLine().rfind("ready ", 0), 0u);
  const std::vector<pid_t> guards = childrenOf(engine.pid());
  ASSERT_EQ(guards.size(), 1u);
  ::kill(guards[0], SIGKILL);
  engine.kill(SIGTERM);
  EXPECT_EQ(engine.wait(), 0);
  expectBefore();
  EXPECT_FALSE(std::filesystem::exists(bin / "system-proxy.saved"));
}

TEST_F(SystemProxyTest, ValuesChangedSinceAreNotOverwritten) {
  setBefore();
  Child engine(helper("run"), env());
  ASSERT_EQ(engine.readLine().rfind("ready ", 0), 0u);
  set("org.gnome.system.proxy.http", "host", "chosen.later.test");
  engine.kill(SIGTERM);
  engine.wait();
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'chosen.later.test'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "3128");
}

TEST_F(SystemProxyTest, WithoutADesktopSettingTheUserIsToldWhatToSet) {
  Child engine(helper("run"), env(false));
  std::string line = engine.readLine();
  ASSERT_EQ(line.rfind("note ", 0), 0u) << line;
  std::string port = line.substr(line.find("127.0.0.1:") + 10);
  port = port.substr(0, port.find(' '));
  EXPECT_EQ(line, "note no desktop proxy setting: set 127.0.0.1:" + port + " as the proxy by hand");
  engine.kill(SIGTERM);
  EXPECT_EQ(engine.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(bin / "system-proxy.saved"));
}

// A desktop without a session bus (dconf behind GLib, a display that GLib would autolaunch a bus
// for): the setting is not tried, the user is told, and nothing is started, not even a bus.
TEST_F(SystemProxyTest, WithoutASessionBusNothingIsTriedAndNothingStarted) {
  const std::filesystem::path tools = dir.path / "tools";
  std::filesystem::create_directories(tools);
  for (const char* tool : {"dbus-launch", "dbus-daemon", "dbus-send"}) {
    const auto script = tools / tool;
    std::ofstream(script) << "#!/bin/sh\necho \"$0 $*\" >> " << (dir.path / "started").string() << "\nexit 1\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  for (const bool kde : {false, true}) {
    extra = {"PATH=" + tools.string() + ":/usr/bin:/bin", "DISPLAY=:97", "XDG_CURRENT_DESKTOP=" + std::string(kde ? "KDE" : "GNOME")};
    std::vector<std::string> noBus = {"XDG_CONFIG_HOME=" + (dir.path / "config").string(), "HOME=" + dir.path.string()};
    noBus.insert(noBus.end(), extra.begin(), extra.end());
    Child engine(helper("run"), noBus);
    const std::string line = engine.readLine();
    EXPECT_EQ(line.rfind("note no desktop proxy setting: set 127.0.0.1:", 0), 0u) << line;
    EXPECT_TRUE(childrenOf(engine.pid()).empty());
    engine.kill(SIGTERM);
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "started")) << readFile(dir.path / "started");
    EXPECT_FALSE(std::filesystem::exists(bin / "system-proxy.saved"));
  }
}

TEST_F(SystemProxyTest, KdeSettingIsSetAndPutBackAsItWas) {
  // A bus address that nobody answers: KDE's reload notice goes nowhere.
  extra = {"XDG_CURRENT_DESKTOP=KDE", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path / "no-bus").string()};
  std::filesystem::create_directories(dir.path / "config");
  std::filesystem::path file = dir.path / "config" / "kioslaverc";
  const std::string before =
      "[Cookie Policy]\nCookieGlobalAdvice=Accept\n\n[Proxy Settings]\nProxyType=0\n"
      "NoProxyFor=localhost\n";
  std::ofstream(file) << before;
  Child engine(helper("run"), env(false));
  std::string line = engine.readLine();
  ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
  std::string during = readFile(file);
  EXPECT_NE(during.find("ProxyType=1\n"), std::string::npos);
  EXPECT_NE(during.find("httpProxy=http://127.0.0.1 " + line.substr(6) + "\n"), std::string::npos);
  EXPECT_NE(during.find("httpsProxy=http://127.0.0.1 " + line.substr(6) + "\n"), std::string::npos);
  EXPECT_NE(during.find("CookieGlobalAdvice=Accept"), std::string::npos);
  engine.kill(SIGTERM);
  engine.wait();
  EXPECT_EQ(readFile(file), before);
}

}  // namespace
}  // namespace engine_test
