#include "download/leftovers.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "download/processrunner.h"
#include "download/taskjournal.h"
#include "download/verdict.h"
#include "util/fileutil.h"
#include "util/frontend.h"
#include "util/safename.h"
#include "util/settings.h"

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
  ToolEnd gone("ffmpeg");
  gone.setExit(0);
  MediaWanted any;
  any.video = false;
  any.audio = false;
  const Verdict verdict = judgeMedia(target.runDir, file.string(), any, gone);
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
  // A recording whose title is its task ID stays where it is, as at a normal end.
  if (task.title == task.taskId) return;
  save(first, task.title + ".mp4", target);
  // The parts of a recording that reconnected.
  for (int part : later)
    save(download / (task.taskId + "." + std::to_string(part) + ".mp4"), task.title + "-" + std::to_string(part) + ".mp4",
         target);
}

void recoverReplay(const fs::path& download, const TaskJournal::Entry& task, Target& target) {
  Recovered& recovered = target.recovered;
  const std::string& id = task.taskId;
  for (const std::string& list : {id + "a.txt", id + "f.txt", id + "-all.txt"}) removeList(download / list, recovered);
  for (int part : numbered(download, id + "-", ".txt")) removeList(download / (id + "-" + std::to_string(part) + ".txt"), recovered);
  // The repair mode's named pipes into its joining ffmpeg, and the sample it probed the streams with.
  std::error_code ec;
  for (int part : numbered(download, id + "-", ".fifo")) fs::remove(download / (id + "-" + std::to_string(part) + ".fifo"), ec);
  fs::remove(download / (id + "-probe.stream"), ec);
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

void recoverProduct(const fs::path& download, const TaskJournal::Entry& task, Recovered& recovered) {
  const fs::path folder = download / task.taskId;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  removeList(folder / (task.taskId + ".txt"), recovered);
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
        recoverProduct(download, task, recovered);
        break;
    }
  }
  return recovered;
}

std::string recoveredText(const Recovered& recovered) {
  if (recovered.saved.empty() && recovered.renamed.empty()) return {};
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
  return text;
}

void recoverAtStart(util::Frontend& frontend) {
  util::Settings& settings = frontend.settings();
  std::string text = settings.loadNote();
  const std::string recovered = recoveredText(recoverLeftovers(frontend.runDir(), settings.saveDir()));
  if (!recovered.empty()) text += (text.empty() ? "" : "；") + recovered;
  if (!text.empty()) frontend.setStatusText(text);
}

}  // namespace download
