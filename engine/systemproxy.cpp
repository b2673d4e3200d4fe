#include "engine/systemproxy.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include "util/guardprocess.h"
#include "util/sessionbus.h"
#include "util/text.h"

extern char** environ;

namespace engine {

namespace {

constexpr const char* gnomeSchema = "org.gnome.system.proxy";
constexpr const char* kdeSection = "[Proxy Settings]";

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// GNOME counts when its schema is installed and settings go to a real store: a desktop session,
// or the keyfile store (a session without dconf). The in-memory store would forget at once. The
// dconf store is written through the session bus: without one it is not even opened, since GLib
// would autolaunch a bus for it.
bool gnomeAvailable() {
  if (envText("GSETTINGS_BACKEND") != "keyfile" && !SystemProxy::sessionBus()) return false;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, gnomeSchema, TRUE);
  if (!schema) return false;
  g_settings_schema_unref(schema);
  GSettingsBackend* backend = g_settings_backend_get_default();
  std::string type = G_OBJECT_TYPE_NAME(backend);
  g_object_unref(backend);
  if (type == "GMemorySettingsBackend") return false;
  if (type == "GKeyfileSettingsBackend") return true;
  return !envText("XDG_CURRENT_DESKTOP").empty() || SystemProxy::sessionBus();
}

// KDE programs learn of a change through the session bus; without one there is no KDE session.
bool kdeAvailable() {
  return util::asciiLower(envText("XDG_CURRENT_DESKTOP")).find("kde") != std::string::npos && SystemProxy::sessionBus();
}

std::filesystem::path kdeFile() {
  std::string config = envText("XDG_CONFIG_HOME");
  if (config.empty()) config = envText("HOME") + "/.config";
  return std::filesystem::path(config) / "kioslaverc";
}

struct GnomeKey {
  const char* child;  // nullptr: the schema itself
  const char* key;
};
constexpr GnomeKey gnomeKeys[] = {
    {nullptr, "mode"}, {"http", "host"}, {"http", "port"}, {"https", "host"}, {"https", "port"}};

// The store to read and write through. The keyfile store caches the file and sees changes by
// others only through a running main loop, so each operation reads the file afresh; dconf reads
// its database on every get anyway.
GSettingsBackend* gnomeBackend() {
  GSettingsBackend* backend = g_settings_backend_get_default();
  if (std::string(G_OBJECT_TYPE_NAME(backend)) != "GKeyfileSettingsBackend") return backend;
  g_object_unref(backend);
  gchar* path = g_build_filename(g_get_user_config_dir(), "glib-2.0", "settings", "keyfile", nullptr);
  GSettingsBackend* fresh = g_keyfile_settings_backend_new(path, "/", nullptr);
  g_free(path);
  return fresh;
}

GSettings* gnomeSettings(GSettingsBackend* backend, const char* child) {
  GSettings* root = g_settings_new_with_backend(gnomeSchema, backend);
  if (!child) return root;
  GSettings* sub = g_settings_get_child(root, child);
  g_object_unref(root);
  return sub;
}

std::string gnomeName(const GnomeKey& k) {
  return k.child ? std::string(k.child) + "." + k.key : std::string(k.key);
}

std::string gnomeGet(GSettingsBackend* backend, const GnomeKey& k) {
  GSettings* settings = gnomeSettings(backend, k.child);
  GVariant* value = g_settings_get_value(settings, k.key);
  gchar* text = g_variant_print(value, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(value);
  g_object_unref(settings);
  return out;
}

bool gnomeSet(GSettingsBackend* backend, const GnomeKey& k, const std::string& text) {
  GSettings* settings = gnomeSettings(backend, k.child);
  GVariant* current = g_settings_get_value(settings, k.key);
  GVariant* value = g_variant_parse(g_variant_get_type(current), text.c_str(), nullptr, nullptr, nullptr);
  g_variant_unref(current);
  bool ok = value && g_settings_set_value(settings, k.key, value);
  g_object_unref(settings);
  return ok;
}

std::map<std::string, std::string> gnomeOurs(std::uint16_t port) {
  return {{"mode", "'manual'"},
          {"http.host", "'127.0.0.1'"},
          {"http.port", std::to_string(port)},
          {"https.host", "'127.0.0.1'"},
          {"https.port", std::to_string(port)}};
}

// kioslaverc as lines; the proxy keys live in one section.
struct KdeFile {
  std::vector<std::string> lines;
  // Plain system calls, no streams: the guard process reads and writes the file too, as a fork of
  // a threaded program, where a lock another thread held (the streams' locale) would never open.
  bool load(const std::filesystem::path& path) {
    lines.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return false;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    for (std::size_t begin = 0; begin < text.size();) {
      std::size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(begin, end - begin));
      begin = end + 1;
    }
    return true;
  }
  std::ptrdiff_t find(const std::string& key, bool& inSection, std::size_t& sectionEnd) const {
    inSection = false;
    sectionEnd = lines.size();
    std::ptrdiff_t found = -1;
    bool within = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (!line.empty() && line.front() == '[') {
        if (within) sectionEnd = i;
        within = line == kdeSection;
        if (within) inSection = true;
        continue;
      }
      if (within && line.rfind(key + "=", 0) == 0) found = static_cast<std::ptrdiff_t>(i);
    }
    return found;
  }
  std::optional<std::string> get(const std::string& key) const {
    bool section;
    std::size_t end;
    std::ptrdiff_t at = find(key, section, end);
    if (at < 0) return std::nullopt;
    return lines[static_cast<std::size_t>(at)].substr(key.size() + 1);
  }
  void set(const std::string& key, const std::optional<std::string>& value) {
    bool section;
    std::size_t end;
    std::ptrdiff_t at = find(key, section, end);
    if (at >= 0) {
      if (value) lines[static_cast<std::size_t>(at)] = key + "=" + *value;
      else lines.erase(lines.begin() + at);
      return;
    }
    if (!value) return;
    if (!section) {
      lines.push_back(kdeSection);
      end = lines.size();
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), key + "=" + *value);
  }
  bool save(const std::filesystem::path& path) const {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    const std::string temp = path.string() + ".fetchora";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    return ok && std::rename(temp.c_str(), path.c_str()) == 0;
  }
};

constexpr const char* kdeKeys[] = {"ProxyType", "httpProxy", "httpsProxy"};

std::map<std::string, std::string> kdeOurs(std::uint16_t port) {
  std::string address = "http://127.0.0.1 " + std::to_string(port);
  return {{"ProxyType", "1"}, {"httpProxy", address}, {"httpsProxy", address}};
}

// KDE programs read kioslaverc again when told to; without a session bus nobody listens, and
// dbus-send would autolaunch one.
void tellKde() {
  if (!SystemProxy::sessionBus()) return;
  const char* argv[] = {"dbus-send", "--type=signal", "/KIO/Scheduler",
                        "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:", nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

bool writeSaveFile(const std::filesystem::path& path, const std::string& text) {
  std::string temp = path.string() + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  return ok && std::rename(temp.c_str(), path.c_str()) == 0;
}

// What the guard process needs to put the setting back, made before it is forked.
struct GuardPlan {
  struct Gnome {
    std::string schema, key, ours, saved;
  };
  std::vector<Gnome> gnome;
  std::vector<std::pair<std::string, std::optional<std::string>>> kde;
  std::map<std::string, std::string> kdeOurs;
  std::string savePath;
};

// Runs a tool to its end, its standard output into out (when given); true when it exited with 0.
bool runTool(const std::vector<std::string>& argv, std::string* out) {
  int fds[2] = {-1, -1};
  if (out && ::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out)
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    ::close(fds[1]);
    char buffer[1024];
    for (ssize_t n; rc == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
  }
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The guard: waits for the program's end and then puts the setting back as restore() would, with
// the gsettings tool (GLib itself is not used in a fork of a program whose other threads may hold
// its locks). Only values still pointing at the engine are touched. The save file goes once all is
// back, so that the next start does it where the guard could not.
[[noreturn]] void guardMain(int pipe, const GuardPlan& plan) {
  pipe = util::becomeGuardProcess(pipe);

  char byte = 0;
  ssize_t n;
  do n = ::read(pipe, &byte, 1);
  while (n < 0 && errno == EINTR);
  if (n == 1) ::_exit(0);  // the program put the setting back itself

  bool done = true;
  for (const GuardPlan::Gnome& k : plan.gnome) {
    std::string now;
    if (!runTool({"gsettings", "get", k.schema, k.key}, &now)) {
      done = false;
      continue;
    }
    while (!now.empty() && (now.back() == '\n' || now.back() == ' ')) now.pop_back();
    if (now == k.ours) done = runTool({"gsettings", "set", k.schema, k.key, k.saved}, nullptr) && done;
  }
  if (!plan.kde.empty()) {
    KdeFile config;
    bool changed = false;
    if (config.load(kdeFile())) {
      for (const auto& [key, value] : plan.kde) {
        const auto ours = plan.kdeOurs.find(key);
        if (ours != plan.kdeOurs.end() && config.get(key) == ours->second) {
          config.set(key, value);
          changed = true;
        }
      }
      if (changed) {
        done = config.save(kdeFile()) && done;
        tellKde();
      }
    }
  }
  if (done) ::unlink(plan.savePath.c_str());
  ::_exit(0);
}

// The values each desktop has now, as the save file keeps them (its text) and as the guard puts
// them back; `kde` turns false when KDE's file cannot be read.
std::string collectSaved(std::uint16_t port, bool gnome, bool& kde, KdeFile& kdeConfig, GuardPlan& plan) {
  std::ostringstream saved;
  saved << "port " << port << "\n";
  if (gnome) {
    GSettingsBackend* backend = gnomeBackend();
    auto ours = gnomeOurs(port);
    for (const GnomeKey& k : gnomeKeys) {
      const std::string value = gnomeGet(backend, k);
      saved << "gnome " << gnomeName(k) << " " << value << "\n";
      plan.gnome.push_back({k.child ? std::string(gnomeSchema) + "." + k.child : std::string(gnomeSchema), k.key,
                            ours[gnomeName(k)], value});
    }
    g_object_unref(backend);
  }
  if (kde) {
    if (!kdeConfig.load(kdeFile())) kde = false;
    for (const char* key : kdeKeys) {
      if (!kde) break;
      auto value = kdeConfig.get(key);
      if (value) saved << "kde " << key << " " << *value << "\n";
      else saved << "kde- " << key << "\n";
      plan.kde.emplace_back(key, value);
    }
    plan.kdeOurs = kdeOurs(port);
  }
  return saved.str();
}

// Starts the guard process: its end of the socket and its process ID, or -1 for both when it
// could not start.
std::pair<int, pid_t> startGuard(const GuardPlan& plan) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {-1, -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[1]);
    guardMain(ends[0], plan);
  }
  ::close(ends[0]);
  if (pid > 0) return {ends[1], pid};
  ::close(ends[1]);
  return {-1, -1};
}

void setOurs(std::uint16_t port, bool gnome, bool kde, KdeFile& kdeConfig) {
  if (gnome) {
    GSettingsBackend* backend = gnomeBackend();
    auto ours = gnomeOurs(port);
    // The mode goes last, so that the proxy is on only once its address is in place.
    for (std::size_t i = 1; i <= std::size(gnomeKeys); ++i) {
      const GnomeKey& k = gnomeKeys[i % std::size(gnomeKeys)];
      gnomeSet(backend, k, ours[gnomeName(k)]);
    }
    g_settings_sync();
    g_object_unref(backend);
  }
  if (kde) {
    for (auto& [key, value] : kdeOurs(port)) kdeConfig.set(key, value);
    kdeConfig.save(kdeFile());
    tellKde();
  }
}

// What a save file holds: the engine's port then, and each desktop's values from before it.
struct Saved {
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> gnome;
  std::vector<std::pair<std::string, std::optional<std::string>>> kde;
};

Saved readSaved(std::istream& in) {
  Saved saved;
  for (std::string line; std::getline(in, line);) {
    std::size_t space = line.find(' ');
    std::string tag = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    std::size_t second = rest.find(' ');
    std::string key = rest.substr(0, second);
    std::string value = second == std::string::npos ? "" : rest.substr(second + 1);
    if (tag == "port") saved.port = static_cast<std::uint16_t>(std::atoi(rest.c_str()));
    else if (tag == "gnome") saved.gnome.emplace_back(key, value);
    else if (tag == "kde") saved.kde.emplace_back(key, value);
    else if (tag == "kde-") saved.kde.emplace_back(key, std::nullopt);
  }
  return saved;
}

}  // namespace

SystemProxy::SystemProxy(std::filesystem::path savePath) : savePath_(std::move(savePath)) {}

SystemProxy::~SystemProxy() {
  if (guardPipe_ < 0) return;
  ::close(guardPipe_);
  while (::waitpid(guardPid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool SystemProxy::sessionBus() { return util::sessionBusReachable(); }

void SystemProxy::standGuardDown() {
  if (guardPipe_ < 0) return;
  const char byte = 'd';
  // A guard that someone ended must not take the program with it through SIGPIPE.
  while (::send(guardPipe_, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::close(guardPipe_);
  guardPipe_ = -1;
  while (::waitpid(guardPid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  guardPid_ = -1;
}

bool SystemProxy::available() { return gnomeAvailable() || kdeAvailable(); }

bool SystemProxy::hasSaved() const {
  std::error_code ec;
  return std::filesystem::exists(savePath_, ec);
}

bool SystemProxy::apply(std::uint16_t port) {
  bool gnome = gnomeAvailable();
  bool kde = kdeAvailable();
  if (!gnome && !kde) return false;
  // A save file still here means our setting is still in place: keep the values from before it.
  if (hasSaved()) restore();
  // What is saved there would be lost under our own values.
  if (hasSaved()) return false;

  GuardPlan plan;
  plan.savePath = savePath_.string();
  KdeFile kdeConfig;
  if (!writeSaveFile(savePath_, collectSaved(port, gnome, kde, kdeConfig, plan))) return false;
  // The guard stands before anything changes, so that a death at any moment is undone.
  standGuardDown();
  std::tie(guardPipe_, guardPid_) = startGuard(plan);
  setOurs(port, gnome, kde, kdeConfig);
  return true;
}

bool SystemProxy::restore() {
  std::ifstream in(savePath_);
  if (!in) {
    standGuardDown();
    return false;
  }
  auto [port, gnome, kde] = readSaved(in);
  in.close();

  // Values of a desktop that cannot be reached now (no session bus this time) stay saved for a
  // start that can reach it.
  const bool gnomeReachable = gnome.empty() || gnomeAvailable();
  if (!gnome.empty() && gnomeReachable) {
    GSettingsBackend* backend = gnomeBackend();
    auto ours = gnomeOurs(port);
    // The mode goes back first, so the desktop stops using the engine before its address goes.
    for (const auto& [name, value] : gnome) {
      for (const GnomeKey& k : gnomeKeys) {
        if (gnomeName(k) != name) continue;
        if (gnomeGet(backend, k) == ours[name]) gnomeSet(backend, k, value);
      }
    }
    g_settings_sync();
    g_object_unref(backend);
  }
  if (!kde.empty()) {
    KdeFile config;
    if (config.load(kdeFile())) {
      auto ours = kdeOurs(port);
      bool changed = false;
      for (const auto& [key, value] : kde) {
        if (config.get(key) == ours[key]) {
          config.set(key, value);
          changed = true;
        }
      }
      if (changed && config.save(kdeFile())) tellKde();
    }
  }
  if (gnomeReachable) {
    std::error_code ec;
    std::filesystem::remove(savePath_, ec);
  }
  standGuardDown();
  return gnomeReachable;
}

}  // namespace engine
