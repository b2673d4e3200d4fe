// The Debian package on this machine: installed with dpkg, its window program answers --version
// without a display, its command line analyses a saved page in the run directory it lays out for
// a new user, and the window started under Xvfb for a new user lays out that user's run directory
// and captures a product page of a local fixture site into the user's download folder.

#include <filesystem>
#include <string>
#include <vector>

#include <sys/file.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/shopsite.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using test_support::Child;
using namespace std::chrono_literals;

namespace {

std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* code) {
  Child child(argv, env);
  std::string out;
  *code = child.finish(&out);
  return out;
}

bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The package is installed for the test and removed after it; test runs of other build trees on
// this machine wait their turn.
class InstalledPackage : public ::testing::Test {
protected:
  void SetUp() override {
    lock_ = ::open("/tmp/fetchora-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_, 0);
    ASSERT_EQ(::flock(lock_, LOCK_EX), 0);
    std::string deb;
    for (const auto& entry : fs::directory_iterator(fs::path(FETCHORA_BINARY_DIR) / "package"))
      if (entry.path().extension() == ".deb") deb = entry.path().string();
    ASSERT_FALSE(deb.empty()) << "no package: scripts/package.sh makes it";
    // dpkg waits for no one: another program using it now is waited for, a little.
    std::string out;
    int code = -1;
    for (int tries = 0; tries < 20 && code != 0; ++tries) {
      if (tries) std::this_thread::sleep_for(std::chrono::seconds(3));
      out = run({"dpkg", "-i", deb}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive"}, &code);
    }
    ASSERT_EQ(code, 0) << out;
    installed_ = true;
  }
  void TearDown() override {
    int code = -1;
    if (installed_) run({"dpkg", "-r", "fetchora"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, &code);
    if (lock_ >= 0) ::close(lock_);
  }

private:
  int lock_ = -1;
  bool installed_ = false;
};

TEST_F(InstalledPackage, RunsForANewUserAndCapturesIntoTheDownloadFolder) {
  int code = -1;
  std::string out = run({"/usr/bin/fetchora", "--version"}, {"PATH=/usr/bin:/bin"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, std::string("Fetchora ") + FETCHORA_VERSION + "\n");
  out = run({"/usr/bin/fetchora-cli", "--version"}, {"PATH=/usr/bin:/bin"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, std::string("fetchora-cli (Fetchora) ") + FETCHORA_VERSION + "\n");

  // The fixture site: a product page and its media over plain HTTP on 127.0.0.1.
  shop_test::ScratchDir scratch;
  fs::create_directories(scratch.path / "media");
  fs::create_directories(scratch.path / "pages");
  shop_test::Site media(scratch.path / "media"), pages(scratch.path / "pages");
  shop_test::Product product;
  product.name = "保温杯 500ml";
  product.id = "77";
  std::vector<std::pair<std::string, std::string>> expected;
  unsigned seed = 1;
  auto add = [&](const std::string& file, std::size_t size, const std::string& stored) {
    const std::string bytes = shop_test::mediaBytes(seed++, size);
    shop_test::writeFile(scratch.path / "media" / file, bytes);
    expected.push_back({stored, bytes});
    return "http://127.0.0.1:" + std::to_string(media.port()) + "/" + file;
  };
  product.mainImages = {add("m1.jpg", 30'000, "MainImages/1.jpg")};
  product.videos = {add("v1.mp4", 200'000, "Videos/1.mp4")};
  product.blocks = {{add("b1.jpg", 5'000, "Description/2.jpg")}};
  shop_test::writeFile(scratch.path / "pages" / "goods.html", shop_test::productPage(product));

  // fetchora-cli for a user who never started the window, from an ordinary folder: it lays out
  // and takes the window's run directory, so a saved page is analysed without --run-dir.
  const fs::path cliHome = scratch.path / "cli-home";
  fs::create_directories(cliHome);
  out = run({"/bin/sh", "-c", "cd \"$0\" && exec /usr/bin/fetchora-cli analyze --kind product goods.html",
             (scratch.path / "pages").string()},
            {"PATH=/usr/bin:/bin", "HOME=" + cliHome.string(), "LC_ALL=C.UTF-8"}, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("cell 4 " + product.name + "\n"), std::string::npos) << out;
  const fs::path cliRunDir = cliHome / ".local" / "share" / "fetchora";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cliRunDir / "Bin" / "rules.ini")));
  EXPECT_EQ(fs::read_symlink(cliRunDir / "Bin" / "ffmpeg"), "/usr/bin/ffmpeg");
  EXPECT_EQ(fs::read_symlink(cliRunDir / "Download"), cliHome / "Downloads" / "Fetchora");

  // A new user whose download folder is one of XDG's user directories.
  const fs::path home = scratch.path / "home";
  shop_test::writeFile(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Saved\"\n");
  // Xvfb says the display it took on its standard output; what it says of the displays it found
  // taken (by Xvfbs of other tests starting at the same moment) goes to its standard error.
  Child xvfb({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}, {"PATH=/usr/bin:/bin"},
             Child::Errors::Dropped);
  const std::string display = ":" + xvfb.readLine();
  ASSERT_GT(display.size(), 1u);
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "DISPLAY=" + display,
                                        "GSETTINGS_BACKEND=keyfile",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "LC_ALL=C.UTF-8"};
  Child window({"/usr/bin/fetchora"}, env);
  const fs::path runDir = home / ".local" / "share" / "fetchora";
  ASSERT_TRUE(test_support::waitUntil([&] { return fs::exists(runDir / "Bin" / "fetchora.socket") || !window.running(); }, 30s, 50ms))
      << window.readLine();
  // A window that ended says how and with what words.
  ASSERT_TRUE(window.running()) << "exit status " << window.wait() << ": " << window.readAll();

  // Laid out like a portable run directory, with the system's tools and the package's files.
  const struct {
    const char* entry;
    const char* target;
  } links[] = {{"Bin/aria2c", "/usr/bin/aria2c"},     {"Bin/ffmpeg", "/usr/bin/ffmpeg"},
               {"Bin/ffprobe", "/usr/bin/ffprobe"},   {"Bin/Haltrec", "/usr/lib/fetchora/Haltrec"},
               {"Bin/bgMusic.wav", "/usr/share/fetchora/bgMusic.wav"},
               {"Bin/certificate-help.html", "/usr/share/fetchora/certificate-help.html"}};
  for (const auto& link : links) {
    EXPECT_TRUE(fs::is_symlink(runDir / link.entry)) << link.entry;
    EXPECT_EQ(fs::read_symlink(runDir / link.entry), link.target) << link.entry;
    EXPECT_TRUE(fs::exists(runDir / link.entry)) << link.entry;
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(runDir / "Bin" / "rules.ini")));
  EXPECT_TRUE(fs::exists(runDir / "Bin" / "fetchora-root.crt"));
  ASSERT_TRUE(fs::is_symlink(runDir / "Download"));
  EXPECT_EQ(fs::read_symlink(runDir / "Download"), home / "Saved" / "Fetchora");
  EXPECT_TRUE(fs::is_directory(home / "Saved" / "Fetchora"));

  // Ticks 自动抓取商品数据 from the keyboard: the window opens on the product page, whose box is
  // the first control after the page tabs.
  int wid = 0;
  ASSERT_TRUE(test_support::waitUntil(
      [&] {
        int searched = -1;
        const std::string found = run({"xdotool", "search", "--onlyvisible", "--name", "^Fetchora"}, env, &searched);
        wid = searched == 0 ? std::atoi(found.c_str()) : 0;
        return wid > 0;
      },
      30s, 50ms));
  // The window shows the project's icon.
  out = run({"xprop", "-id", std::to_string(wid), "_NET_WM_ICON"}, env, &code);
  // xprop draws the first sizes of the property as it reads them.
  for (const char* size : {"Icon (48 x 48):", "Icon (128 x 128):"})
    EXPECT_NE(out.find(size), std::string::npos) << size << "\n" << out.substr(0, 200);
  run({"xdotool", "windowfocus", "--sync", std::to_string(wid)}, env, &code);
  ASSERT_EQ(code, 0);
  bool capturing = false;
  for (int tries = 0; tries < 3 && !capturing; ++tries) {
    if (tries) run({"xdotool", "key", "Tab"}, env, &code);
    run({"xdotool", "key", "space"}, env, &code);
    capturing = test_support::waitUntil([] { return listening(7768); }, 5s, 50ms);
  }
  ASSERT_TRUE(capturing) << "the product box could not be ticked";

  // WeChat's part: the product page, through the window's proxy.
  out = run({"curl", "-q", "-s", "-S", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}", "-x",
             "127.0.0.1:7768", "http://127.0.0.1:" + std::to_string(pages.port()) + "/goods.html?goods_id=77"},
            {"PATH=/usr/bin:/bin"}, &code);
  EXPECT_EQ(out, "200");
  const fs::path folder = home / "Saved" / "Fetchora" / product.name;
  const bool complete = test_support::waitUntil(
      [&] {
        for (const auto& [path, bytes] : expected)
          if (shop_test::readFile(folder / path) != bytes) return false;
        return true;
      },
      90s, 50ms);
  // The window's log tells how the task ended, and the run of each tool.
  EXPECT_TRUE(complete) << "missing in " << folder << "\n" << shop_test::readFile(runDir / "Bin" / "fetchora.log");

  window.signal(SIGTERM);
  window.wait();
  xvfb.signal(SIGTERM);
  xvfb.wait();
}

}  // namespace
