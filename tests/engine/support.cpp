#include "support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace engine_test {

namespace {

std::vector<std::string> cleanEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  // Keeps the hook that ends Python fixtures with the test.
  if (const char* hooks = std::getenv("PYTHONPATH")) env.push_back(std::string("PYTHONPATH=") + hooks);
  // An extra entry replaces a base one of the same name (a PATH of the test's own first).
  for (const std::string& entry : extra) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
    env.push_back(entry);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int& out) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The tools' own chatter (openssl's progress) would only bury a failure's message.
  if (argv[0] == "openssl") posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = cleanEnv(extraEnv);
  auto argp = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  out = pipeFds[0];
  return pid;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fetchora-capture-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Result run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  int out = -1;
  pid_t pid = spawn(argv, extraEnv, out);
  Result result;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv)
    : test_support::Child(argv, cleanEnv(extraEnv), Errors::ToTest, SIGTERM) {}

TestPki::TestPki(const std::filesystem::path& dir) {
  caPem = dir / "ca.pem";
  originCert = dir / "origin.pem";
  originKey = dir / "origin.key";
  selfCert = dir / "self.pem";
  selfKey = dir / "self.key";
  auto ok = [](const Result& r) {
    if (r.code != 0) throw std::runtime_error("openssl failed");
  };
  std::string caKey = (dir / "ca.key").string();
  std::string csr = (dir / "origin.csr").string();
  std::string ext = (dir / "origin.ext").string();
  std::string san = "subjectAltName=IP:127.0.0.1";
  for (const auto& name : testNames) san += ",DNS:" + name;
  std::ofstream(ext) << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  ok(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
          "-nodes", "-keyout", caKey, "-out", caPem.string(), "-days", "2", "-subj",
          "/CN=Capture Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
          "keyUsage=critical,keyCertSign"}));
  ok(run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
          "-keyout", originKey.string(), "-out", csr, "-subj", "/CN=shop.test"}));
  ok(run({"openssl", "x509", "-req", "-in", csr, "-CA", caPem.string(), "-CAkey", caKey,
          "-CAcreateserial", "-out", originCert.string(), "-days", "2", "-extfile", ext}));
  ok(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
          "-nodes", "-keyout", selfKey.string(), "-out", selfCert.string(), "-days", "2", "-subj",
          "/CN=self.test", "-addext", "subjectAltName=DNS:self.test"}));
  caText = readFile(caPem);
}

OriginServer::OriginServer(const std::filesystem::path& cert, const std::filesystem::path& key)
    : child_([&] {
        std::vector<std::string> argv = {python(), fixture("origin.py")};
        if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert.string(), "--key", key.string()});
        return argv;
      }()) {
  std::string line = child_.readLine();
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  if (port_ == 0) throw std::runtime_error("origin server did not start");
}

RawOrigin::RawOrigin(const std::filesystem::path& logDir, const TestPki* pki,
                     const std::vector<std::string>& options)
    : logDir_(logDir), child_([&] {
        std::filesystem::create_directories(logDir);
        std::vector<std::string> argv = {python(), fixture("rawrigin.py"), logDir.string()};
        if (pki) argv.insert(argv.end(), {"--cert", pki->originCert.string(), "--key", pki->originKey.string()});
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
      }()) {
  port_ = static_cast<std::uint16_t>(std::atoi(child_.readLine().c_str()));
  if (port_ == 0) throw std::runtime_error("raw origin did not start");
}

std::vector<std::string> RawOrigin::connections() const {
  std::vector<std::string> out;
  for (int n = 1; std::filesystem::exists(logDir_ / ("conn-" + std::to_string(n))); ++n)
    out.push_back(readFile(logDir_ / ("conn-" + std::to_string(n))));
  return out;
}

std::string RawOrigin::all() const {
  std::string out;
  for (const auto& c : connections()) out += c;
  return out;
}

engine::Handler Recorder::handler() {
  return [this](const engine::Exchange& exchange) {
    {
      std::lock_guard lock(mutex_);
      exchanges_.push_back(exchange);
    }
    changed_.notify_all();
  };
}

std::vector<engine::Exchange> Recorder::all() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

std::vector<engine::Exchange> Recorder::matching(Kind kind,
                                                  const std::string& url) const {
  std::lock_guard lock(mutex_);
  std::vector<engine::Exchange> out;
  for (const auto& e : exchanges_)
    if (e.kind == kind && e.url == url) out.push_back(e);
  return out;
}

bool Recorder::waitFor(Kind kind, const std::string& url,
                       std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& e : exchanges_)
      if (e.kind == kind && e.url == url) return true;
    return false;
  });
}

const std::vector<std::string> testNames = {"shop.test", "other.test", "ws.test", "self.test"};

std::string fixture(const std::string& name) {
  return std::string(FETCHORA_SOURCE_DIR) + "/tests/engine/fixtures/" + name;
}

std::string python() { return FETCHORA_FIXTURE_PYTHON; }

engine::TestConfig testConfig(const TestPki& pki) {
  engine::TestConfig config;
  config.extraRootsPem = {pki.caText};
  config.loopbackNames = testNames;
  return config;
}

std::vector<std::string> curlVia(std::uint16_t proxyPort, std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-q", "-s", "-S", "--max-time", "120", "-x",
                                   "127.0.0.1:" + std::to_string(proxyPort)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string zlibPack(const std::string& text, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

int closedLocalPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace engine_test
