// The window program as a user starts it: its options without a display, and a second start on a
// run directory that a first window holds.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/systemproxy.h"
#include "tests/support/child.h"
#include "tests/support/program.h"
#include "tests/support/shopsite.h"

namespace fs = std::filesystem;
using test_support::Child;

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
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> extraEnv;
    int code;
    std::string output;  // the whole output, or its beginning when it ends in "..."
  } cases[] = {
      {{"--version"}, {}, 0, std::string("Fetchora ") + FETCHORA_VERSION + "\n"},
      {{"--help"}, {}, 0, "usage: fetchora [--help] [--version]..."},
      {{"-platform", "offscreen", "--version"}, {}, 0, std::string("Fetchora ") + FETCHORA_VERSION + "\n"},
      {{"--bogus"}, {}, 2, "fetchora: --bogus: unknown option (see fetchora --help)\n"},
      {{}, {}, 1, "fetchora: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): start it in a desktop session\n"},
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
  ASSERT_TRUE(program_test::waitFor([&] { return fs::exists(run.dir / "Bin" / "fetchora.socket") || !first.running(); }));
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

}  // namespace
