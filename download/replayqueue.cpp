#include "download/replayqueue.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "download/leftovers.h"
#include "download/playlist.h"
#include "download/processrunner.h"
#include "download/replayend.h"
#include "download/transferfigures.h"
#include "download/segmentedreplay.h"
#include "download/taskjournal.h"
#include "download/tooltimeout.h"
#include "download/verdict.h"
#include "util/fileutil.h"
#include "util/frontend.h"
#include "util/safename.h"
#include "util/settings.h"
#include "util/tasklist.h"
#include "util/text.h"

namespace download {

namespace {

// A task ID names files under Download: it must be one plain name that no tool reads as an option.
bool usableTaskId(const std::string& id) {
  return !id.empty() && id.front() != '-' && id.front() != '.' && util::safeFileName(id) == id &&
         id.find_first_of("'\\ ") == std::string::npos;
}

// Whether this ffmpeg's HLS reader has -extension_picky, which lets it read segments whose
// addresses end in no known extension (older ones have no such switch and refuse an unknown one).
bool hlsTakesExtensionPicky(const std::string& runDir, util::Frontend& frontend) {
  static std::mutex lock;
  static std::map<std::string, bool> known;
  const std::string ffmpeg = runDir + "/Bin/ffmpeg";
  {
    std::lock_guard held(lock);
    if (const auto found = known.find(ffmpeg); found != known.end()) return found->second;
  }
  std::string help;
  const auto status = runCommand({ffmpeg, "-hide_banner", "-h", "demuxer=hls"},
                                 [&help](std::string_view piece) { help.append(piece); }, &frontend);
  const bool listed = status && *status == 0 && help.find("-extension_picky") != std::string::npos;
  std::lock_guard held(lock);
  known[ffmpeg] = listed;
  return listed;
}

// What ffmpeg's log tells of a default-mode download beyond its progress: the streams of its
// inputs as it read them from their first segments, and an AES key it could not get, said as the
// repair mode says it.
class DefaultModeLog {
public:
  void feed(std::string_view piece) {
    carry_.append(piece);
    for (std::size_t end = carry_.find_first_of("\r\n"); end != std::string::npos; end = carry_.find_first_of("\r\n")) {
      line(std::string_view(carry_).substr(0, end));
      carry_.erase(0, end + 1);
    }
    // A progress readout without line ends is no line of interest.
    if (carry_.size() > 65536) carry_.erase(0, carry_.size() - 4096);
  }
  bool video() const { return video_; }
  bool audio() const { return audio_; }
  const std::string& keyProblem() const { return keyProblem_; }

private:
  void line(std::string_view text) {
    // The outputs' streams are listed after the inputs' under the same "Stream #" heading.
    if (text.find("Output #") != std::string_view::npos) outputs_ = true;
    if (!outputs_ && text.find("Stream #") != std::string_view::npos) {
      if (text.find(": Video:") != std::string_view::npos) video_ = true;
      if (text.find(": Audio:") != std::string_view::npos) audio_ = true;
    }
    if (const std::size_t at = text.find("HTTP error "); at != std::string_view::npos)
      lastHttpError_ = util::trimWideSpaces(text.substr(at + 11));
    if (!keyProblem_.empty()) return;
    constexpr std::string_view unopened = "Unable to open key file ";
    constexpr std::string_view unread = "Unable to read key file ";
    if (const std::size_t at = text.find(unopened); at != std::string_view::npos)
      keyProblem_ = "密钥无法获取：" + std::string(util::trimWideSpaces(text.substr(at + unopened.size()))) + "（" +
                    (lastHttpError_.empty() ? std::string("无法连接") : lastHttpError_) + "）";
    else if (const std::size_t at2 = text.find(unread); at2 != std::string_view::npos)
      keyProblem_ = "密钥不是 16 字节：" + std::string(util::trimWideSpaces(text.substr(at2 + unread.size())));
  }

  std::string carry_;
  bool outputs_ = false;
  bool video_ = false;
  bool audio_ = false;
  std::string lastHttpError_;
  std::string keyProblem_;
};

}  // namespace

ReplayQueue::ReplayQueue(util::Frontend& frontend) : frontend_(frontend) {}

ReplayChoices ReplayQueue::choices() const {
  util::Settings& settings = frontend_.settings();
  ReplayChoices c;
  c.defaultMode = overrides_.defaultMode.value_or(settings.flag(util::Settings::Flag::Mode));
  c.saveParts = overrides_.saveParts.value_or(settings.flag(util::Settings::Flag::SaveBreakVideo));
  c.threadCount = overrides_.threadCount.value_or(settings.threadCount());
  c.saveDir = overrides_.saveDir.value_or(settings.saveDir());
  return c;
}

void ReplayQueue::start() {
  if (claimPress()) runClaimedPress();
}

bool ReplayQueue::claimPress() {
  if (!pressed_.exchange(true)) return true;
  frontend_.setStatusText("其它正在下载，请排队待侯下载...");
  return false;
}

std::string ReplayQueue::runningTask() const {
  std::lock_guard lock(runningMutex_);
  return running_;
}


void ReplayQueue::runClaimedPress() {
  // The press ends however its loop leaves.
  struct Release {
    std::atomic<bool>& pressed;
    ~Release() { pressed = false; }
  } release{pressed_};
  util::TaskList& list = frontend_.taskList(util::ListKind::Replay);
  // Each task runs at most once per press: the waiting rows first, then those that failed before.
  std::set<std::string> tried;
  while (!frontend_.closing()) {
    Pick picked;
    {
      // From its pick on, the task is the queue's: a deletion from another thread leaves its row.
      std::lock_guard lock(runningMutex_);
      picked = pickRow(list, tried);
      running_ = picked.task ? util::taskIdOf(*picked.task) : std::string();
    }
    if (!picked.task) return;
    RunningReplay task(list, util::taskIdOf(*picked.task));
    tried.insert(task.id());
    // An unreadable playlist, or a stop, ends the press as well as its task (or leaves it waiting).
    if (runTask(task, picked, choices()) == ReplayOutcome::Stopped) return;
  }
}

void ReplayQueue::finishTask(const RunningReplay& task, const ReplayEnding& ending, const std::function<void()>& settle,
                             const std::function<void(util::TaskState)>& markRow) {
  endReplay(
      frontend_, task, ending,
      [&] {
        if (settle) settle();
        {
          std::lock_guard lock(runningMutex_);
          running_.clear();
        }
        if (onFinished) onFinished({task.id(), ending.outcome, task.savedPath});
      },
      markRow);
}

ReplayOutcome ReplayQueue::endUnusableTask(const RunningReplay& task, int row) {
  // Without a task ID of its own the row could not be followed; it is marked where it stands.
  util::TaskList& list = frontend_.taskList(util::ListKind::Replay);
  const std::optional<util::Task> found = list.taskAt(row);
  const std::string title = found ? util::titleOf(*found) : std::string();
  finishTask(task, ReplayEnding::failed("下载失败，没有保存文件：" + title), {}, [&list, row](util::TaskState state) {
    list.changeAt(row, [state](util::Task& at) { util::setStateOf(at, state); });
  });
  return ReplayOutcome::Failed;
}

ReplayOutcome ReplayQueue::runTask(RunningReplay& task, const Pick& picked, const ReplayChoices& c) {
  if (!usableTaskId(task.id())) return endUnusableTask(task, picked.row);
  if (const std::string download = frontend_.runDir() + "/Download";
      !util::ensureDirectory(download) || !util::Settings::usableFolder(download)) {
    // Every mode downloads into Download/ first: a folder that takes no file is said as such
    // before a tool runs, not as a download that got nothing.
    finishTask(task, ReplayEnding::failed("下载失败（保存目录无法写入：" + download + "），没有保存文件：" + task.title()));
    return ReplayOutcome::Failed;
  }
  const util::Task& record = *picked.task;
  busy_ = true;
  // The journal tells a later try of the same stream (this program's or another's) where what
  // this one keeps lies, and the next start what the task expected.
  TaskJournal::Entry entry;
  entry.kind = TaskJournal::Kind::Replay;
  entry.taskId = task.id();
  entry.title = task.fileTitle();
  entry.stream = task.streamAddress();
  if (std::holds_alternative<util::ReplayTaskRecord>(record))
    entry.page = std::get<util::ReplayTaskRecord>(record).pageAddress;
  entry.mode = c.defaultMode ? "default" : "repair";
  TaskJournal(frontend_.runDir()).add(entry);
  const ReplayEnding ending = c.defaultMode ? downloadDefault(task, c) : downloadSegmented(frontend_, task, c);
  busy_ = false;
  finishTask(task, ending, [&] { settleTask(task, ending.outcome, entry.stream); });
  return ending.outcome;
}

void ReplayQueue::settleTask(const RunningReplay& task, ReplayOutcome outcome, const std::string& stream) {
  // A program closing leaves its tools' files to the next start.
  if (!frontend_.closing()) {
    const std::optional<util::TaskState> state = task.state();
    if (outcome == ReplayOutcome::Saved || state == util::TaskState::Unreadable) {
      unjournalTask(frontend_.runDir(), task.id());
    } else {
      TaskJournal(frontend_.runDir()).update(task.id(), [](TaskJournal::Entry& e) { e.failed = true; });
    }
  }
  if (outcome == ReplayOutcome::Saved) {
    // A saved replay needs nothing of its folder, nor of earlier failed tries of its stream.
    std::error_code ec;
    std::filesystem::remove_all(frontend_.runDir() + "/Download/" + task.id(), ec);
    dropSupersededReplays(frontend_.runDir(), stream, task.id());
  }
}

bool ReplayQueue::deleteTask(util::TaskList& list, const std::string& taskId) {
  std::lock_guard lock(runningMutex_);
  if (taskId.empty() || taskId == running_) return false;
  unjournalTask(frontend_.runDir(), taskId);
  list.removeTask(taskId);
  return true;
}

ReplayQueue::Pick ReplayQueue::pickRow(const util::TaskList& list, const std::set<std::string>& tried) {
  Pick failed;
  for (int row = 0; row < list.rowCount(); ++row) {
    std::optional<util::Task> task = list.taskAt(row);
    if (!task || !std::holds_alternative<util::ReplayTaskRecord>(*task)) continue;
    const util::TaskState state = util::stateOf(*task);
    const bool fresh = !tried.count(util::taskIdOf(*task));
    if (state == util::TaskState::Preparing && fresh) return {row, std::move(task)};
    if (state == util::TaskState::Failed && fresh && !failed.task) failed = {row, std::move(task)};
  }
  return failed;
}

namespace {

// ffmpeg's arguments of a default-mode download: each input read with the tools' read timeout
// (picky: segments whose addresses carry no known extension, "/seg/17?sig=...", are read all the
// same), the picture of the first and the sound of the second where there are two, copied into
// output.
std::vector<std::string> defaultModeArguments(const std::vector<std::string>& inputs, bool picky,
                                              const std::string& output) {
  std::vector<std::string> argv = {"Bin/ffmpeg", "-y"};
  for (const std::string& input : inputs) {
    argv.insert(argv.end(), {"-rw_timeout", std::to_string(toolReadTimeoutSeconds * 1'000'000)});
    if (picky) argv.insert(argv.end(), {"-extension_picky", "0"});
    argv.insert(argv.end(), {"-i", input});
  }
  if (inputs.size() > 1) argv.insert(argv.end(), {"-map", "0:v:0?", "-map", "1:a:0?"});
  argv.insert(argv.end(), {"-c", "copy", "-threads", "4", "-bsf:a", "aac_adtstoasc", output});
  return argv;
}

// ffmpeg copies the replay at address (a plain web address) into Download/OUTPUT, its words going
// to ffmpeg and log and its progress to the row. The playlist is read first: of a master, ffmpeg
// would take the best video and the best audio of any variants, which need not be of one variant
// or of one length; it gets the variant the repair mode takes instead (with its own audio group's
// playlist where that is apart).
void fetchDefaultMode(util::Frontend& frontend, RunningReplay& task, const std::string& address,
                      const std::string& output, ToolEnd& ffmpeg, DefaultModeLog& log) {
  const Playlist playlist = readPlaylist(address);
  if (playlist.code == 0) expectPlaylist(frontend.runDir(), task.id(), playlist);
  const bool hls = playlist.code != -1;
  std::vector<std::string> inputs = {playlist.code == 0 && !playlist.variant.empty() ? playlist.variant : address};
  if (playlist.code == 0 && !playlist.variantAudio.empty()) inputs.push_back(playlist.variantAudio);
  const bool picky = hls && hlsTakesExtensionPicky(frontend.runDir(), frontend);
  FfmpegFigures figures;
  ffmpeg.setExit(runCommand(defaultModeArguments(inputs, picky, "Download/" + output),
                            [&task, &ffmpeg, &log, &figures](std::string_view piece) {
                              ffmpeg.feed(piece);
                              log.feed(piece);
                              const std::string progress = replayProgressText(piece);
                              if (!progress.empty()) task.setProgress(progress);
                              if (figures.feed(piece)) task.setFigures(figures.figures());
                            },
                            &frontend));
}

// The end of a default-mode download whose file did not judge as saved: the row reads "下载失败",
// and what arrived stays in Download/ beside the task's folder (a new press downloads it anew), or
// goes when it holds nothing. Stopped before its end by the user or a signal, the replay is no
// fault of its file: the status says what was kept, and the press ends.
ReplayEnding endUnsavedDefault(const RunningReplay& task, const std::string& source, const Verdict& verdict,
                               bool stopped) {
  const bool kept = util::holdsData(source);
  if (!kept) deleteFile(source);
  if (stopped) {
    const std::string part = verdict.seconds > 0 ? " " + secondsText(verdict.seconds) + " 秒" : std::string("部分");
    return ReplayEnding::stopped(kept ? "已停止，已下载的" + part + "留在：" + source
                                      : "已停止，没有保存文件：" + task.title());
  }
  return ReplayEnding::failed(kept ? "下载失败（" + verdict.reason() + "），文件留在：" + source
                                   : "下载失败（" + verdict.reason() + "），没有保存文件：" + task.title());
}

}  // namespace

ReplayEnding ReplayQueue::downloadDefault(RunningReplay& task, const ReplayChoices& c) {
  const std::string output = task.id() + ".mp4";
  frontend_.setStatusText("【Fetchora】正在拼命下载中...");
  const std::string address = task.streamAddress();
  const std::string source = frontend_.runDir() + "/Download/" + output;
  ToolEnd ffmpeg("ffmpeg");
  DefaultModeLog log;
  if (util::isSafeWebAddress(address)) {
    fetchDefaultMode(frontend_, task, address, output, ffmpeg, log);
    // The program is closing and ffmpeg goes on: its file is not moved while it is written.
    if (frontend_.closing()) return ReplayEnding::interrupted(task);
  }
  // A key that could not be had is the playlist's fault, said as the repair mode says it.
  if (!log.keyProblem().empty() && !util::holdsData(source)) {
    deleteFile(source);
    return ReplayEnding::unreadable("M3U8解析出错，错误代码:4，" + log.keyProblem());
  }
  // The saved file holds the streams the input's first segment holds: video when it has video,
  // sound when it has sound (an audio-only replay is one). Where ffmpeg read no input, a video.
  MediaWanted wanted{.video = true, .audio = false, .wholeInput = true};
  if (log.video() || log.audio()) {
    wanted.video = log.video();
    wanted.audio = log.audio();
  }
  const Verdict verdict = judgeMedia(frontend_.runDir(), source, wanted, ffmpeg, &frontend_);
  if (!verdict.saved())
    return endUnsavedDefault(task, source, verdict, frontend_.stopAsked() || ffmpeg.signalled());
  return saveReplay(task, source, c.saveDir, ReplayMode::Default);
}

}  // namespace download
