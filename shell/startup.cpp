#include "shell/startup.h"

#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <algorithm>
#include <iterator>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace shell::startup {

std::string versionText(std::string_view fileVersion) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = fileVersion.find('.', begin);
    parts.push_back(fileVersion.substr(begin, dot == std::string_view::npos ? dot : dot - begin));
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  if (parts.size() == 4) return std::string(parts[0]) + "." + std::string(parts[1]);
  return std::string(fileVersion);
}

std::string caption(std::string_view designCaption, std::string_view fileVersion) {
  return std::string(designCaption) + " - V" + versionText(fileVersion) +
         " 请尊重视频作者版权,严禁非法使用！";
}

namespace {

// Qt's options that take the next argument as their value (or one after "="), and those that take
// none; each may be given with one dash or two.
constexpr std::string_view qtValueOptions[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry",
    "qwindowtitle", "title", "qwindowicon", "icon", "session", "display", "name", "style",
    "stylesheet", "qmljsdebugger", "fn", "font", "bg", "background", "fg", "foreground", "btn",
    "button", "visual", "ncols", "cmap", "qdevicepixelratio"};
constexpr std::string_view qtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

bool isLink(std::string_view arg) {
  return arg.rfind("http://", 0) == 0 || arg.rfind("https://", 0) == 0;
}

}  // namespace

CommandLine readCommandLine(int argc, const char* const argv[]) {
  CommandLine line;
  const auto bad = [&line](std::string_view arg, std::string problem) {
    if (line.request == Request::Window) line = {Request::Bad, std::string(arg), std::move(problem), {}};
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return {Request::Help, {}, {}, {}};
    if (arg == "--version") return {Request::Version, {}, {}, {}};
    // The rest of the line is Chromium's, read by QtWebEngine.
    if (arg == "--webEngineArgs") break;
    if (isLink(arg)) {
      line.links.emplace_back(arg);
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      bad(arg, "not a link (only http:// and https:// links are taken)");
      continue;
    }
    std::string_view name = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1);
    const std::size_t equals = name.find('=');
    const bool valueGiven = equals != std::string_view::npos;
    if (valueGiven) name = name.substr(0, equals);
    if (std::find(std::begin(qtValueOptions), std::end(qtValueOptions), name) != std::end(qtValueOptions)) {
      if (!valueGiven && ++i >= argc) bad(arg, "needs a value");
      continue;
    }
    if (!valueGiven && std::find(std::begin(qtFlagOptions), std::end(qtFlagOptions), name) != std::end(qtFlagOptions))
      continue;
    bad(arg, "unknown option");
  }
  return line;
}

std::string usageLine() { return "usage: fetchora [--help] [--version] [Qt options such as -platform NAME] [LINK...]"; }

std::string helpText() {
  return usageLine() + "\n"
         "\n"
         "Opens Fetchora's window: product media, live streams and live replays of Pinduoduo pages\n"
         "opened in WeChat, captured through a local proxy on 127.0.0.1:7768.\n"
         "\n"
         "The run directory is the program's folder when it holds Bin/ and may be written (a portable\n"
         "run directory); otherwise, as for an installed program, $XDG_DATA_HOME/fetchora\n"
         "(~/.local/share/fetchora), laid out at the first start, with Download/ a link to the user's\n"
         "download folder's Fetchora. One window runs per run directory: a second start brings it to\n"
         "the front.\n"
         "\n"
         "Each LINK (an http:// or https:// address of a product page, a live room or a replay) opens\n"
         "in Fetchora's own browser window, one after another, and its page is captured as a page\n"
         "opened in WeChat would be (no desktop proxy, no certificate to trust). With a window already\n"
         "running on the same run directory, the links are handed to it and this start exits with 0.\n"
         "\n"
         "  --help     show this text\n"
         "  --version  show the version\n"
         "\n"
         "fetchora-cli runs the same core on the command line.\n";
}

std::string versionLine() { return std::string("Fetchora ") + FETCHORA_VERSION; }

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Whether an X server listens on the local socket of display number; Xorg and Xvfb open both the
// abstract and the file-system name.
bool localDisplayListens(const std::string& number) {
  const std::string path = "/tmp/.X11-unix/X" + number;
  for (const bool abstract : {true, false}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.c_str(), path.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // cannot tell: leave it to Qt
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    if (ok) return true;
  }
  return false;
}

}  // namespace

std::string displayProblem(int argc, const char* const argv[]) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "-platform") return {};
  if (!environment("QT_QPA_PLATFORM").empty() || !environment("WAYLAND_DISPLAY").empty()) return {};
  const std::string display = environment("DISPLAY");
  if (display.empty()) return "fetchora: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): start it in a desktop session";
  // ":N" and ":N.S" are local displays whose socket can be tried; others are left to Qt.
  if (display[0] == ':') {
    const std::string number = display.substr(1, display.find('.') == std::string::npos ? std::string::npos : display.find('.') - 1);
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
        !localDisplayListens(number))
      return "fetchora: cannot reach the display " + display + ": start it in a desktop session";
  }
  return {};
}

}  // namespace shell::startup
