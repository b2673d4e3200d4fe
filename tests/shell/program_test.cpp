// The window program as a user starts it: its options without a display, and a second start on a
// run directory that a first window holds.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/systemproxy.h"
#include "tests/support/child.h"
#include "tests/support/shopsite.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using test_support::Child;
using namespace std::chrono_literals;

namespace {

const fs::path distDir(FETCHORA_DIST_DIR);

std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* code) {
  Child child(argv, env);
  std::string out;
  *code = child.finish(&out);
  return out;
}

// Options are answered without a display, and without one the window says why in one line.
TEST(WindowProgram, OptionsNeedNoDisplay) {
  shop_test::ScratchDir home;
  const std::vector<std::string> noDisplay = {"PATH=/usr/bin:/bin", "HOME=" + home.path.string(), "LC_ALL=C.UTF-8"};
  const std::string program = (distDir / "fetchora").string();
  const bool lockBefore = fs::exists(distDir / "Bin" / "fetchora.lock");
  const std::string usage = "usage: fetchora [--help] [--version] [Qt options such as -platform NAME] [LINK...]\n";
  const std::string noDisplayLine =
      "fetchora: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): start it in a desktop session\n";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> extraEnv;
    int code;
    std::string output;  // the whole output, or its beginning when it ends in "..."
  } cases[] = {
      {{"--version"}, {}, 0, std::string("Fetchora ") + FETCHORA_VERSION + "\n"},
      {{"--help"}, {}, 0, "usage: fetchora [--help] [--version]..."},
      {{"-platform", "offscreen", "--version"}, {}, 0, std::string("Fetchora ") + FETCHORA_VERSION + "\n"},
      {{"--bogus"}, {}, 2, "fetchora: --bogus: unknown option (see fetchora --help)\n" + usage},
      {{"-bogus", "-style", "fusion"}, {}, 2, "fetchora: -bogus: unknown option (see fetchora --help)\n" + usage},
      {{"saved.html"}, {}, 2,
       "fetchora: saved.html: not a link (only http:// and https:// links are taken) (see fetchora --help)\n" + usage},
      {{"ftp://shop.test/a"}, {}, 2,
       "fetchora: ftp://shop.test/a: not a link (only http:// and https:// links are taken) (see fetchora --help)\n" + usage},
      {{"-platform"}, {}, 2, "fetchora: -platform: needs a value (see fetchora --help)\n" + usage},
      {{"-reverse=1"}, {}, 2, "fetchora: -reverse=1: unknown option (see fetchora --help)\n" + usage},
      // Qt's options, links and QtWebEngine's own arguments pass on to a window, which needs a display.
      {{"-style", "fusion", "--reverse", "-qwindowgeometry=300x200", "https://shop.test/goods?id=1", "http://a.test/",
        "--webEngineArgs", "--no-sandbox", "anything"},
       {}, 1, noDisplayLine},
      {{}, {}, 1, noDisplayLine},
      {{}, {"DISPLAY=:1987"}, 1, "fetchora: cannot reach the display :1987: start it in a desktop session\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = noDisplay;
    env.insert(env.end(), c.extraEnv.begin(), c.extraEnv.end());
    int code = -1;
    const std::string out = run(argv, env, &code);
    const std::string label = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(code, c.code) << label << "\n" << out;
    if (c.output.size() > 3 && c.output.compare(c.output.size() - 3, 3, "...") == 0)
      EXPECT_EQ(out.rfind(c.output.substr(0, c.output.size() - 3), 0), 0u) << label << "\n" << out;
    else
      EXPECT_EQ(out, c.output) << label;
  }
  // Nothing of a run directory was made: not in the program's folder, not for the user.
  EXPECT_EQ(fs::exists(distDir / "Bin" / "fetchora.lock"), lockBefore);
  EXPECT_TRUE(fs::is_empty(home.path));
}

// A portable run directory of its own: the program copied in, Bin/ with the build's tools.
struct PortableRun {
  PortableRun() : dir(scratch.path / "run") {
    fs::create_directories(dir / "Bin");
    fs::create_directories(dir / "Download");
    fs::copy_file(distDir / "fetchora", dir / "fetchora");
    for (const char* tool : {"aria2c", "ffmpeg", "Haltrec"}) fs::create_symlink(distDir / "Bin" / tool, dir / "Bin" / tool);
    fs::copy_file(distDir / "Bin" / "rules.ini", dir / "Bin" / "rules.ini");
  }
  // The desktop of the tests: GNOME's keyfile store in the scratch folder, no session bus.
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + scratch.path.string(),
            "XDG_CONFIG_HOME=" + (scratch.path / "config").string(),
            "GSETTINGS_BACKEND=keyfile",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
            "QT_QPA_PLATFORM=offscreen",
            "LC_ALL=C.UTF-8"};
  }
  std::string gsettings(const std::string& key) const {
    std::vector<std::string> argv = {"gsettings", "get", "org.gnome.system.proxy", key};
    int code = -1;
    std::string out = run(argv, env(), &code);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  shop_test::ScratchDir scratch;
  fs::path dir;
};

// A second window on the run directory of a first hands over and ends: the first's desktop proxy
// setting (and the record of what it replaced) stay as they are, though a start-up of its own
// would have put the desktop back.
TEST(WindowProgram, SecondStartOnOneRunDirectoryLeavesTheFirstAlone) {
  PortableRun run;
  Child first({(run.dir / "fetchora").string()}, run.env());
  ASSERT_TRUE(test_support::waitUntil([&] { return fs::exists(run.dir / "Bin" / "fetchora.socket") || !first.running(); }, 30s, 50ms));
  ASSERT_TRUE(first.running());

  // The first one captures: the desktop points at its engine, the replaced setting is recorded.
  for (const std::string& variable : run.env()) {
    const std::size_t eq = variable.find('=');
    ::setenv(variable.substr(0, eq).c_str(), variable.substr(eq + 1).c_str(), 1);
  }
  engine::SystemProxy desktop(run.dir / "Bin" / "system-proxy.saved");
  ASSERT_TRUE(desktop.apply(7768));
  ASSERT_EQ(run.gsettings("mode"), "'manual'");
  const auto filesBefore = shop_test::filesBelow(run.dir);

  Child second({(run.dir / "fetchora").string()}, run.env());
  std::string said;
  EXPECT_EQ(second.finish(&said), 0) << said;
  // The first one took the request to come to the front (a holder that did not answer is named).
  EXPECT_EQ(said, "");
  EXPECT_EQ(run.gsettings("mode"), "'manual'");
  EXPECT_TRUE(desktop.hasSaved());
  EXPECT_EQ(shop_test::filesBelow(run.dir), filesBefore);
  EXPECT_TRUE(first.running());

  desktop.restore();
  first.signal(SIGTERM);
  first.wait();
}

// The processes whose environment holds marker (a variable as NAME=VALUE): what the program started,
// however far it let them go.
std::vector<pid_t> processesWith(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(environ, variable, '\0'))
      if (variable == marker) {
        found.push_back(static_cast<pid_t>(std::stoi(name)));
        break;
      }
  }
  return found;
}

// On an X display without a session bus the window starts none: libdbus would autolaunch one
// (dbus-launch and its dbus-daemon) that outlives the window.
TEST(WindowProgram, NoSessionBusIsLeftRunningAfterTheWindow) {
  PortableRun run;
  // Xvfb picks a free display and says which on its standard output.
  Child xvfb({"Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, {"PATH=/usr/bin:/bin"}, Child::Errors::Dropped, SIGTERM);
  const std::string display = xvfb.readLine();
  ASSERT_FALSE(display.empty());
  ASSERT_TRUE(xvfb.running());
  const std::string marker = "HOME=" + run.scratch.path.string();
  Child window({(run.dir / "fetchora").string()},
               {"PATH=/usr/bin:/bin", marker, "DISPLAY=:" + display, "GSETTINGS_BACKEND=keyfile",
                "XDG_CONFIG_HOME=" + (run.scratch.path / "config").string(), "LC_ALL=C.UTF-8"});
  ASSERT_TRUE(test_support::waitUntil([&] { return fs::exists(run.dir / "Bin" / "fetchora.socket") || !window.running(); }, 30s, 50ms));
  ASSERT_TRUE(window.running());
  // An autolaunched bus comes while Qt starts up; a few seconds more give a late one its chance.
  test_support::waitUntil([&] { return processesWith(marker).size() > 1; }, 3s, 50ms);
  window.signal(SIGTERM);
  window.wait();
  const std::vector<pid_t> left = processesWith(marker);
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the window are still running";
}

}  // namespace
