#include "capture/browsertrust.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "download/processrunner.h"

namespace capture {

namespace fs = std::filesystem;

namespace {

// Whether a running process holds the profile's lock, as Firefox does while it uses the profile.
bool profileInUse(const fs::path& profile) {
  const fs::path lock = profile / ".parentlock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

struct Run {
  int code = -1;
  std::string out;
};

Run certutil(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  Run run;
  const std::optional<int> code = download::runCommand(args, [&run](std::string_view piece) { run.out += piece; });
  run.code = code.value_or(-1);
  return run;
}

std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Removes every certificate under the nickname; how many went, or -1 when one could not be.
int removeAll(const std::string& program, const std::string& db) {
  int removed = 0;
  // A store holds few certificates under one name; the bound only guards against a certutil that
  // says it removed one and did not.
  for (int i = 0; i < 64; ++i) {
    if (certutil(program, {"-L", "-d", db, "-n", rootNickname}).code != 0) return removed;
    if (certutil(program, {"-D", "-d", db, "-n", rootNickname}).code != 0) return -1;
    ++removed;
  }
  return -1;
}

StoreTrust setOne(const std::string& program, const fs::path& folder, const std::string& certificate, bool trust) {
  StoreTrust store{folder.string(), StoreTrust::Result::Failed, {}};
  const std::string db = "sql:" + folder.string();
  const int removed = removeAll(program, db);
  if (removed < 0) {
    store.reason = "无法删除旧证书";
    return store;
  }
  if (!trust) {
    store.result = removed > 0 ? StoreTrust::Result::Changed : StoreTrust::Result::AlreadySo;
    return store;
  }
  const Run added = certutil(program, {"-A", "-d", db, "-n", rootNickname, "-t", "C,,", "-i", certificate});
  if (added.code != 0) {
    store.reason = added.code < 0 ? "找不到 certutil（请安装 libnss3-tools）" : firstLine(added.out);
    return store;
  }
  store.result = StoreTrust::Result::Changed;
  return store;
}

}  // namespace

std::vector<StoreTrust> setRootTrust(const std::string& home, const std::string& certificatePath, bool trust,
                                     const std::string& program) {
  std::vector<StoreTrust> stores;
  std::error_code ec;
  const fs::path nssdb = fs::path(home) / ".pki" / "nssdb";
  if (fs::exists(nssdb / "cert9.db", ec)) {
    stores.push_back(setOne(program, nssdb, certificatePath, trust));
  } else if (trust) {
    // Made as the browsers make it: owner only, no password.
    fs::create_directories(nssdb, ec);
    fs::permissions(nssdb.parent_path(), fs::perms::owner_all, ec);
    fs::permissions(nssdb, fs::perms::owner_all, ec);
    const Run made = certutil(program, {"-N", "-d", "sql:" + nssdb.string(), "--empty-password"});
    if (made.code != 0)
      stores.push_back({nssdb.string(), StoreTrust::Result::Failed,
                        made.code < 0 ? "找不到 certutil（请安装 libnss3-tools）" : firstLine(made.out)});
    else
      stores.push_back(setOne(program, nssdb, certificatePath, trust));
  } else {
    stores.push_back({nssdb.string(), StoreTrust::Result::AlreadySo, {}});
  }

  std::vector<fs::path> profiles;
  for (const auto& entry : fs::directory_iterator(fs::path(home) / ".mozilla" / "firefox", ec))
    if (entry.is_directory(ec) && fs::exists(entry.path() / "cert9.db", ec)) profiles.push_back(entry.path());
  std::sort(profiles.begin(), profiles.end());
  for (const fs::path& profile : profiles) {
    if (profileInUse(profile)) {
      stores.push_back({profile.string(), StoreTrust::Result::Busy, "Firefox 正在使用这个配置，请先关闭 Firefox"});
      continue;
    }
    stores.push_back(setOne(program, profile, certificatePath, trust));
  }
  return stores;
}

bool allAsAsked(const std::vector<StoreTrust>& stores) {
  return std::all_of(stores.begin(), stores.end(), [](const StoreTrust& store) {
    return store.result == StoreTrust::Result::Changed || store.result == StoreTrust::Result::AlreadySo;
  });
}

std::string trustStatusText(const std::vector<StoreTrust>& stores, bool trust) {
  const auto changed = std::count_if(stores.begin(), stores.end(),
                                     [](const StoreTrust& store) { return store.result == StoreTrust::Result::Changed; });
  std::string text = std::string(trust ? "已在本机浏览器中信任证书" : "已取消信任") + "：" + std::to_string(changed) +
                     " 个证书库已更改";
  for (const StoreTrust& store : stores)
    if (store.result == StoreTrust::Result::Busy || store.result == StoreTrust::Result::Failed)
      text += "；未能更改 " + store.store + "（" + store.reason + "）";
  return text;
}

std::string storeLine(const StoreTrust& store) {
  switch (store.result) {
    case StoreTrust::Result::Changed: return "changed " + store.store;
    case StoreTrust::Result::AlreadySo: return "unchanged " + store.store;
    case StoreTrust::Result::Busy: return "busy " + store.store + ": " + store.reason;
    case StoreTrust::Result::Failed: break;
  }
  return "failed " + store.store + ": " + store.reason;
}

}  // namespace capture
