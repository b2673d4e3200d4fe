#include "download/leftovers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>

#include <unistd.h>

#include "download/processrunner.h"
#include "download/productlist.h"
#include "download/taskjournal.h"
#include "download/verdict.h"
#include "util/fileutil.h"
#include "util/frontend.h"
#include "util/safename.h"
#include "util/settings.h"
#include "util/tasklist.h"
#include "util/timeutil.h"

namespace download {

namespace fs = std::filesystem;

namespace {

// A task ID and a title come from the journal, a file anyone can edit: each must stay one name.
bool plainName(const std::string& name) { return !name.empty() && util::safeFileName(name) == name && name[0] != '.'; }

std::string fileName(const std::string& path) { return fs::path(path).filename().string(); }

// The numbers N of the files Download/PREFIX N SUFFIX (digits only), in order.
std::vector<int> numbered(const fs::path& download, const std::string& prefix, const std::string& suffix) {
  std::vector<int> out;
  std::error_code ec;
  for (fs::directory_iterator it(download, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(std::stoi(digits));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Where the recovered files go and what is said of them.
struct Target {
  const std::string& runDir;
  const std::string& saveDir;
  Recovered& recovered;
};

// Moves a file with something in it to the save folder under name; an empty one is removed. A file
// that does not play is the user's all the same: it is moved, and the reason is kept for the status.
void save(const fs::path& file, const std::string& name, Target& target) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  if (!util::holdsData(file.string())) {
    deleteFile(file.string());
    return;
  }
  // The tool that wrote it is gone without a word: only the file is judged.
  EndKnown gone;
  gone.exitIrrelevant = true;
  MediaWanted any;
  any.video = false;
  any.audio = false;
  const Verdict verdict = judgeMedia(target.runDir, file.string(), any, ToolEnd("ffmpeg"), gone);
  util::ensureDirectory(target.saveDir);
  const std::string moved = moveToFreeName(file.string(), target.saveDir + "/" + name);
  if (moved.empty() || moved == file.string()) return;
  target.recovered.saved.push_back(moved);
  if (!verdict.saved()) target.recovered.unplayable.emplace_back(moved, verdict.reason());
}

void removeList(const fs::path& list, Recovered& recovered) {
  std::error_code ec;
  if (fs::remove(list, ec)) ++recovered.listsRemoved;
}

// A recording's extension by what it holds: an HLS recording that the end did not make an MP4 of
// is still a transport stream (a packet's sync byte at 0 and 188).
std::string recordingExtension(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char bytes[189] = {};
  in.read(bytes, sizeof bytes);
  return in.gcount() == sizeof bytes && bytes[0] == 0x47 && bytes[188] == 0x47 ? ".ts" : ".mp4";
}

void recoverLive(const fs::path& download, const TaskJournal::Entry& task, Target& target) {
  const fs::path first = download / (task.taskId + ".mp4");
  const std::vector<int> later = numbered(download, task.taskId + ".", ".mp4");
  // The join of a recording's parts into TASK.joined.mp4 takes a part's place before it removes the
  // other parts: a joined file beside parts that hold data was cut by the end of the run, and the
  // parts hold it all. Alone, it is the recording.
  const fs::path joined = download / (task.taskId + ".joined.mp4");
  std::error_code ec;
  if (fs::exists(fs::symlink_status(joined, ec))) {
    const bool parts = util::holdsData(first.string()) || std::any_of(later.begin(), later.end(), [&](int part) {
      return util::holdsData((download / (task.taskId + "." + std::to_string(part) + ".mp4")).string());
    });
    if (parts)
      deleteFile(joined.string());
    else
      fs::rename(joined, first, ec);
  }
  // An HLS recording's MP4 made of its transport stream: the stream is still there.
  deleteFile((download / (task.taskId + ".remux.mp4")).string());
  // A recording whose title is its task ID stays where it is, as at a normal end.
  if (task.title == task.taskId) return;
  save(first, task.title + recordingExtension(first), target);
  // The parts of a recording that reconnected.
  for (int part : later) {
    const fs::path file = download / (task.taskId + "." + std::to_string(part) + ".mp4");
    save(file, task.title + "-" + std::to_string(part) + recordingExtension(file), target);
  }
}

// Whether a replay's joined file holds what its playlist promised (within a second and a
// hundredth, what a copy's first and last frames may differ by); true where nothing was promised.
bool asLongAsPromised(const std::string& runDir, const fs::path& file, const TaskJournal::Entry& task) {
  if (task.expectedSeconds <= 0) return true;
  const MediaProbe probe = probeMedia(runDir, file.string());
  return probe.seconds >= task.expectedSeconds - 1.0 - task.expectedSeconds * 0.01;
}

// The lists a replay's download wrote (aria2c's, ffmpeg's concat lists), the repair mode's named
// pipes into its joining ffmpeg, and the sample it probed the streams with: none is the user's.
void removeReplayWorkFiles(const fs::path& download, const std::string& id, Recovered& recovered) {
  std::error_code ec;
  for (const std::string& list : {id + "a.txt", id + "f.txt", id + "-all.txt"}) removeList(download / list, recovered);
  for (int part : numbered(download, id + "-", ".txt")) removeList(download / (id + "-" + std::to_string(part) + ".txt"), recovered);
  for (int part : numbered(download, id + "-", ".fifo")) fs::remove(download / (id + "-" + std::to_string(part) + ".fifo"), ec);
  fs::remove(download / (id + "-probe.stream"), ec);
}

void recoverReplay(const fs::path& download, const TaskJournal::Entry& task, Target& target) {
  Recovered& recovered = target.recovered;
  const std::string& id = task.taskId;
  std::error_code ec;
  const bool segments = fs::is_directory(download / id, ec) && !fs::is_empty(download / id, ec);
  const bool joined = util::holdsData((download / (id + ".mp4")).string());
  // A replay that failed, or whose file is shorter than its playlist, or whose segments are all
  // that is left of a read playlist, is not done: it waits for the next try with what it kept.
  const bool short_ = joined && !asLongAsPromised(target.runDir, download / (id + ".mp4"), task);
  if (task.failed || short_ || (!joined && segments && task.expectedSegments > 0)) {
    removeReplayWorkFiles(download, id, recovered);
    // The segments hold all that the joins made of them, which the next try makes again.
    if (segments) {
      deleteFile((download / (id + ".mp4")).string());
      for (int part : numbered(download, id + "-", ".mp4")) deleteFile((download / (id + "-" + std::to_string(part) + ".mp4")).string());
    }
    if (!segments && !util::holdsData((download / (id + ".mp4")).string())) {
      fs::remove(download / id, ec);
      return;
    }
    TaskJournal::Entry returned = task;
    returned.failed = true;
    TaskJournal(target.runDir).add(returned);
    recovered.returned.push_back(std::move(returned));
    return;
  }
  removeReplayWorkFiles(download, id, recovered);
  save(download / (id + ".mp4"), task.title + ".mp4", target);
  for (int part : numbered(download, id + "-", ".mp4"))
    save(download / (id + "-" + std::to_string(part) + ".mp4"), task.title + " - 分拆" + std::to_string(part) + ".mp4",
         target);
  // The segments' folder goes when nothing is left in it; segments that arrived are kept.
  fs::remove(download / id, ec);
}

// Removes each file below folder that aria2c left unfinished, with its control file PATH.aria2, as a
// batch that ends does: a cut file would be taken for a whole one later.
void removeUnfinished(const fs::path& folder, Recovered& recovered) {
  std::vector<fs::path> controls;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".aria2" && fs::is_regular_file(it->symlink_status(ec))) controls.push_back(it->path());
  for (const fs::path& control : controls) {
    fs::path data = control;
    data.replace_extension();
    if (fs::is_regular_file(fs::symlink_status(data, ec)) && fs::remove(data, ec)) ++recovered.unfinishedRemoved;
    fs::remove(control, ec);
  }
}

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A clip's file Download/TASK.mp4 (or .mp3) goes to the save folder under the name the user gave
// it (its title, with its extension), as a recording's does; one without a name stays.
void recoverClip(const fs::path& download, const TaskJournal::Entry& task, Target& target) {
  if (task.title == task.taskId) return;
  for (const char* extension : {".mp4", ".mp3"}) {
    const fs::path file = download / (task.taskId + extension);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    std::string name = task.title;
    if (fs::path(name).extension() != extension) name += extension;
    save(file, name, target);
  }
}

// Whether aria2c reported the listed file (a path under the run directory) complete: it names it
// as it was listed, or with a folder before it.
bool reportedComplete(const std::string& path, const std::vector<std::string>& done) {
  return std::any_of(done.begin(), done.end(), [&path](const std::string& d) {
    return d == path || (d.size() > path.size() && d.compare(d.size() - path.size(), path.size(), path) == 0 &&
                         d[d.size() - path.size() - 1] == '/');
  });
}

void recoverProduct(const fs::path& download, const TaskJournal::Entry& task, Target& target) {
  Recovered& recovered = target.recovered;
  const fs::path folder = download / task.taskId;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  // A file cut where the program died has no control file beside it when aria2c had not written
  // one yet: only what aria2c reported complete counts, the rest of the list goes.
  const std::string taskFolder = productTaskFolder(task.taskId);
  const fs::path list = fs::path(target.runDir) / productListPath(taskFolder, task.taskId);
  for (const ProductFile& file : productListFiles(readWhole(list))) {
    if (!insideFolder(file.path, taskFolder) || reportedComplete(file.path, task.done)) continue;
    const fs::path data = fs::path(target.runDir) / file.path;
    deleteFile(data.string() + ".aria2");
    if (fs::is_regular_file(fs::symlink_status(data, ec)) && fs::remove(data, ec)) ++recovered.unfinishedRemoved;
  }
  removeList(list, recovered);
  removeUnfinished(folder, recovered);
  const fs::path named = download / task.title;
  if (task.title != task.taskId && renamePath(folder.string(), named.string())) recovered.renamed.push_back(named.string());
}

}  // namespace

Recovered recoverLeftovers(const std::string& runDir, const std::string& saveDir) {
  Recovered recovered;
  const fs::path download = fs::path(runDir) / "Download";
  TaskJournal journal(runDir);
  Target target{runDir, saveDir, recovered};
  for (const TaskJournal::Entry& task : journal.claimOrphans()) {
    if (!plainName(task.taskId) || !plainName(task.title)) continue;
    switch (task.kind) {
      case TaskJournal::Kind::Live:
        recoverLive(download, task, target);
        break;
      case TaskJournal::Kind::Replay:
        recoverReplay(download, task, target);
        break;
      case TaskJournal::Kind::Product:
        recoverProduct(download, task, target);
        break;
      case TaskJournal::Kind::Clip:
        recoverClip(download, task, target);
        break;
    }
  }
  return recovered;
}

std::string recoveredText(const Recovered& recovered) {
  if (recovered.saved.empty() && recovered.renamed.empty() && recovered.returned.empty()) return {};
  std::string text = "已恢复上次未完成的任务：";
  std::string names;
  for (const auto& path : recovered.saved) names += (names.empty() ? "" : "、") + fileName(path);
  if (!names.empty()) text += names + " 已移到保存目录";
  std::string unplayable;
  for (const auto& [path, reason] : recovered.unplayable)
    unplayable += (unplayable.empty() ? "" : "、") + fileName(path) + "（" + reason + "）";
  if (!unplayable.empty())
    text += "；其中 " + std::to_string(recovered.unplayable.size()) + " 个无法播放：" + unplayable;
  std::string folders;
  for (const auto& path : recovered.renamed) folders += (folders.empty() ? "" : "、") + fileName(path);
  if (!folders.empty()) text += std::string(names.empty() ? "" : "；") + "商品文件夹 " + folders + " 已改名";
  if (recovered.unfinishedRemoved > 0)
    text += "（" + std::to_string(recovered.unfinishedRemoved) + " 个没有下载完的文件已删除）";
  std::string returned;
  for (const auto& entry : recovered.returned) returned += (returned.empty() ? "" : "、") + entry.title;
  if (!returned.empty())
    text += std::string(names.empty() && folders.empty() ? "" : "；") + "回放 " + returned +
            " 没有下载完（下载失败），已下载的部分留在下载目录，再次下载时继续";
  return text;
}

void recoverAtStart(util::Frontend& frontend, ReturnedRows rows) {
  util::Settings& settings = frontend.settings();
  std::string text = settings.loadNote();
  const Recovered found = recoverLeftovers(frontend.runDir(), settings.saveDir());
  if (rows == ReturnedRows::Listed)
    for (const TaskJournal::Entry& entry : found.returned) {
      util::ReplayTaskRecord task = util::replayTask(entry.page, entry.stream, entry.title, entry.taskId);
      task.state = util::TaskState::Failed;
      frontend.taskList(util::ListKind::Replay).addUnlisted(task);
    }
  const std::string recovered = recoveredText(found);
  if (!recovered.empty()) text += (text.empty() ? "" : "；") + recovered;
  if (!text.empty()) frontend.setStatusText(text);
}

}  // namespace download

namespace download {

std::string replayTaskIdFor(const std::string& runDir, const std::string& stream) {
  TaskJournal journal(runDir);
  const pid_t self = ::getpid();
  std::optional<TaskJournal::Entry> found;
  for (const TaskJournal::Entry& entry : journal.entries())
    if (entry.kind == TaskJournal::Kind::Replay && entry.failed && entry.stream == stream && plainName(entry.taskId) &&
        (entry.pid == self || !TaskJournal::alive(entry)))
      found = entry;
  if (!found) return util::newTaskId();
  journal.add(*found);
  return found->taskId;
}

void dropSupersededReplays(const std::string& runDir, const std::string& stream, const std::string& keptId) {
  TaskJournal journal(runDir);
  const pid_t self = ::getpid();
  const fs::path download = fs::path(runDir) / "Download";
  for (const TaskJournal::Entry& entry : journal.entries()) {
    if (entry.kind != TaskJournal::Kind::Replay || !entry.failed || entry.stream != stream || entry.taskId == keptId ||
        !plainName(entry.taskId) || (entry.pid != self && TaskJournal::alive(entry)))
      continue;
    std::error_code ec;
    fs::remove_all(download / entry.taskId, ec);
    for (const char* suffix : {".mp4", "a.txt", "f.txt", "-all.txt"}) deleteFile((download / (entry.taskId + suffix)).string());
    journal.remove(entry.taskId);
  }
}

}  // namespace download
