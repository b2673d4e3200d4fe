/*
 * Keeps the running tasks as lines of text on disk. Each change takes the folder lock, parses the
 * whole file, edits the resulting vector and writes everything back, so nothing is cached and
 * separate TaskJournal objects or programs work on the same state. An entry names its owner by pid
 * and start time; comparing these with /proc tells which entries have lost their program.
 */
#include "download/taskjournal.h"

#include "download/playlist.h"
#include "util/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace download {

namespace {

// These words are the first field of a line, and parse accepts only them: a new kind needs its
// word in both places, or its lines are skipped.
const char* kindName(TaskJournal::Kind kind) {
  switch (kind) {
    case TaskJournal::Kind::Live:
      return "live";
    case TaskJournal::Kind::Replay:
      return "replay";
    case TaskJournal::Kind::Clip:
      return "clip";
    case TaskJournal::Kind::Product:
      break;
  }
  return "product";
}

// The start time of process pid in clock ticks since boot (field 22 of /proc/PID/stat); 0 when the
// process does not exist or has ended (a zombie nobody has reaped yet).
unsigned long long startTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return 0;
  // The command name in field 2 stands in parentheses and may itself hold spaces or ')', so
  // counting starts after the last ')'. In "42 (a b) S 1", close + 2 is the state letter S.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  if (close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X') return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Fields from the third (state) on; the start time is the 22nd of the line.
  for (int index = 3; index <= 22 && fields >> field; ++index)
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

// One field of a line: tabs and line breaks would cut the line where they stand.
std::string field(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

// A line is KIND, PID, START, TASK and TITLE, then NAME=VALUE fields, separated by tabs.
std::vector<TaskJournal::Entry> parse(const std::string& path) {
  std::vector<TaskJournal::Entry> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> parts;
    // Empty fields are kept, so a line with an empty title still has the five parts required
    // below.
    for (std::size_t begin = 0;;) {
      const std::size_t tab = line.find('\t', begin);
      parts.push_back(line.substr(begin, tab == std::string::npos ? std::string::npos : tab - begin));
      if (tab == std::string::npos) break;
      begin = tab + 1;
    }
    if (parts.size() < 5) continue;
    TaskJournal::Entry entry;
    if (parts[0] == "live")
      entry.kind = TaskJournal::Kind::Live;
    else if (parts[0] == "replay")
      entry.kind = TaskJournal::Kind::Replay;
    else if (parts[0] == "clip")
      entry.kind = TaskJournal::Kind::Clip;
    else if (parts[0] != "product")
      continue;
    entry.pid = static_cast<pid_t>(std::atoi(parts[1].c_str()));
    entry.started = std::strtoull(parts[2].c_str(), nullptr, 10);
    entry.taskId = parts[3];
    entry.title = parts[4];
    for (std::size_t i = 5; i < parts.size(); ++i) {
      // Only the first '=' splits: "page=x?a=1" gives the name "page" and the value "x?a=1".
      const std::size_t equals = parts[i].find('=');
      if (equals == std::string::npos) continue;
      const std::string name = parts[i].substr(0, equals);
      const std::string value = parts[i].substr(equals + 1);
      // Unknown names are ignored. A repeated "done" adds one more file, while for the other names
      // the last value wins.
      if (name == "failed") entry.failed = value == "1";
      else if (name == "stream") entry.stream = value;
      else if (name == "page") entry.page = value;
      else if (name == "mode") entry.mode = value;
      else if (name == "seconds") entry.expectedSeconds = std::strtod(value.c_str(), nullptr);
      else if (name == "segments") entry.expectedSegments = std::atoi(value.c_str());
      else if (name == "done") entry.done.push_back(value);
    }
    // atoi gives 0 for a pid that is no number, so such a line is dropped here and is gone from
    // the file after the next rewrite.
    if (entry.pid > 0 && !entry.taskId.empty()) out.push_back(std::move(entry));
  }
  return out;
}

// Replaces the journal with entries and tells whether that worked. The caller must hold Locked,
// since all writers share one temporary name.
bool writeAll(const std::string& path, const std::vector<TaskJournal::Entry>& entries) {
  std::string text;
  for (const auto& e : entries) {
    text += std::string(kindName(e.kind)) + "\t" + std::to_string(e.pid) + "\t" + std::to_string(e.started) + "\t" +
            field(e.taskId) + "\t" + field(e.title);
    if (e.failed) text += "\tfailed=1";
    if (!e.stream.empty()) text += "\tstream=" + field(e.stream);
    if (!e.page.empty()) text += "\tpage=" + field(e.page);
    if (!e.mode.empty()) text += "\tmode=" + field(e.mode);
    // Zero means not read and is left out; parse then leaves the field at its default 0.
    if (e.expectedSeconds > 0) {
      char seconds[64];
      std::snprintf(seconds, sizeof seconds, "%.3f", e.expectedSeconds);
      text += std::string("\tseconds=") + seconds;
    }
    if (e.expectedSegments > 0) text += "\tsegments=" + std::to_string(e.expectedSegments);
    for (const std::string& done : e.done) text += "\tdone=" + field(done);
    text += "\n";
  }
  // No entries means no file. One that is already absent counts as success, and parse reads a
  // missing file as an empty list.
  if (entries.empty()) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The data must reach the disk before the rename, or a crash could leave the journal's name on
  // incomplete contents. "&& ok" comes last so that fsync and close run even after a failed write.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

// Holds a lock on the journal's folder while it lives: every program on the run directory changes
// the journal under it. The folder, since the journal itself is replaced at each change and a lock
// file would be left behind.
class Locked {
public:
  // The path must contain a '/', which the TaskJournal constructor ensures. flock waits until the
  // other holder lets go and is retried when a signal interrupts it.
  explicit Locked(const std::string& path)
      : fd_(::open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~Locked() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

private:
  int fd_;
};

}  // namespace

TaskJournal::TaskJournal(const std::string& runDir) : path_(runDir + "/Bin/tasks.journal") {}

void TaskJournal::add(Kind kind, const std::string& taskId, const std::string& title) {
  Entry entry;
  entry.kind = kind;
  entry.taskId = taskId;
  entry.title = title;
  add(std::move(entry));
}

void TaskJournal::add(Entry entry) {
  if (entry.taskId.empty()) return;
  Locked lock(path_);
  auto all = parse(path_);
  // The replaced entry is not merged: what it held is lost unless the caller passes it again, and
  // the new one goes to the end.
  std::erase_if(all, [&](const Entry& e) { return e.taskId == entry.taskId; });
  entry.pid = ::getpid();
  entry.started = startTime(entry.pid);
  // A failed task handed back (at a start, or to the next try of its stream) is not started here.
  if (!entry.failed) util::log::taskStarted(kindName(entry.kind), entry.taskId, entry.title);
  all.push_back(std::move(entry));
  writeAll(path_, all);
}

// change runs while the lock is held, so it must not call the journal's locking methods: they open
// the folder anew, and that second flock would wait for this one without end.
void TaskJournal::update(const std::string& taskId, const std::function<void(Entry&)>& change) {
  Locked lock(path_);
  auto all = parse(path_);
  const auto found = std::find_if(all.begin(), all.end(), [&](const Entry& e) { return e.taskId == taskId; });
  if (found == all.end()) return;
  change(*found);
  writeAll(path_, all);
}

void TaskJournal::remove(const std::string& taskId) {
  Locked lock(path_);
  auto all = parse(path_);
  if (std::erase_if(all, [&](const Entry& e) { return e.taskId == taskId; }) > 0) writeAll(path_, all);
}

std::vector<TaskJournal::Entry> TaskJournal::entries() const {
  Locked lock(path_);
  return parse(path_);
}

std::vector<TaskJournal::Entry> TaskJournal::claimOrphans() {
  Locked lock(path_);
  auto all = parse(path_);
  std::vector<Entry> orphans;
  // Finding the orphans and writing the rest back happen under one lock, so a second program
  // claiming at the same time no longer sees them.
  std::erase_if(all, [&](const Entry& e) {
    if (alive(e)) return false;
    orphans.push_back(e);
    return true;
  });
  if (!orphans.empty()) writeAll(path_, all);
  return orphans;
}

void expectPlaylist(const std::string& runDir, const std::string& taskId, const Playlist& playlist) {
  double seconds = 0;
  // The promised length is the sum of the segment durations: 4, 4 and 2.5 give 10.5 seconds.
  // Without an entry for taskId nothing is recorded.
  for (const double d : playlist.durations) seconds += d;
  TaskJournal(runDir).update(taskId, [&](TaskJournal::Entry& e) {
    e.expectedSeconds = seconds;
    e.expectedSegments = static_cast<int>(playlist.segments.size());
  });
}

bool TaskJournal::alive(const Entry& entry) {
  const unsigned long long now = startTime(entry.pid);
  // A pid recorded with start 9000 but now held by a process started at 12000 is not alive. The
  // test for 0 keeps an entry recorded with start 0 from matching a process that is gone.
  return now != 0 && now == entry.started;
}

}  // namespace download
