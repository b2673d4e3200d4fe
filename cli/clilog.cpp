#include "cli/clilog.h"

#include <filesystem>
#include <iostream>
#include <mutex>
#include <streambuf>

#include "cli/consolefrontend.h"
#include "util/log.h"
#include "util/runlocation.h"

namespace cli {

namespace {

// Passes everything on to standard error at once and hands each whole line to the log.
class StderrCopy : public std::streambuf {
public:
  explicit StderrCopy(std::streambuf* target) : target_(target) {}

protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::streamsize written = target_->sputn(s, n);
    std::lock_guard lock(mutex_);
    for (std::streamsize i = 0; i < n; ++i) {
      if (s[i] != '\n') {
        line_ += s[i];
        continue;
      }
      util::log::writeQuiet("cli", line_);
      line_.clear();
    }
    return written;
  }
  int sync() override { return target_->pubsync(); }

private:
  std::streambuf* target_;
  std::mutex mutex_;
  std::string line_;
};

std::string programFolder() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

}  // namespace

void startLog(const std::vector<std::string>& argv, bool verbose) {
  // Kept to the program's end: the last lines on standard error go through it.
  static StderrCopy* copy = new StderrCopy(std::cerr.rdbuf());
  std::cerr.rdbuf(copy);
  util::log::setEcho(verbose);
  util::log::setPreamble("cli", "started: " + util::log::commandLine(argv));
}

void openLog() { util::log::open(currentRunDir()); }

int endLog(int code) {
  if (code != 0) util::log::writeQuiet("cli", "exit code " + std::to_string(code));
  if (!util::log::isOpen()) util::log::open(util::runlocation::choose(programFolder()).runDir);
  return code;
}

}  // namespace cli
