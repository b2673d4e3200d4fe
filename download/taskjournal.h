#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace download {

struct Playlist;

// The tasks that are running, in Bin/tasks.journal: what a run that dies leaves in Download/ is
// found again at the next start by the task ID it carries, and saved under its title. Each change
// rewrites the file under a temporary name and renames it into place, under a lock that every
// program on the run directory takes, so that a reader never sees half of it.
class TaskJournal {
public:
  enum class Kind { Product, Live, Replay, Clip };

  struct Entry {
    Kind kind = Kind::Product;
    std::string taskId;
    std::string title;  // the file or folder name the task's result takes
    pid_t pid = 0;      // the program that runs it
    unsigned long long started = 0;  // that program's start time, so that a reused pid is told apart
    // The task ended without its result and what arrived waits in Download/ for another try (a
    // replay kept "下载失败"); the program named holds it, or, once it has ended, whoever finds it.
    bool failed = false;
    // A replay: its stream and page addresses (a new try of the same stream takes up what it kept),
    // its mode ("repair" or "default") and what its playlist promised (0 where not read).
    std::string stream;
    std::string page;
    std::string mode;
    double expectedSeconds = 0;
    int expectedSegments = 0;
    // A product batch: the files (paths under the run directory) aria2c has reported complete.
    std::vector<std::string> done;
  };

  explicit TaskJournal(const std::string& runDir);

  // Records a task of this program as running. A task ID already there is replaced.
  void add(Kind kind, const std::string& taskId, const std::string& title);
  // The same with what else the entry holds (its pid and start time become this program's).
  void add(Entry entry);
  // Changes the entry of taskId, if there is one, in place.
  void update(const std::string& taskId, const std::function<void(Entry&)>& change);
  // The task has finished (or its leftovers have been dealt with).
  void remove(const std::string& taskId);
  std::vector<Entry> entries() const;
  // Takes the entries of programs that are no longer running out of the journal and returns them:
  // of two programs starting at once, each leftover goes to one.
  std::vector<Entry> claimOrphans();

  const std::string& path() const { return path_; }
  // Whether the program of an entry still runs.
  static bool alive(const Entry& entry);

private:
  std::string path_;
};

// The task journal of runDir, for the features' one-line calls.
inline void journalTask(const std::string& runDir, TaskJournal::Kind kind, const std::string& taskId,
                        const std::string& title) {
  TaskJournal(runDir).add(kind, taskId, title);
}
// What a replay's playlist promises, recorded for the next start's judgement of what it left.
void expectPlaylist(const std::string& runDir, const std::string& taskId, const Playlist& playlist);
inline void unjournalTask(const std::string& runDir, const std::string& taskId) { TaskJournal(runDir).remove(taskId); }

}  // namespace download
