#include "download/ffmpegprogress.h"
#include "download/liverecorder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "download/childprocess.h"
#include "download/liveffmpeg.h"
#include "download/liveflv.h"
#include "download/liverecording.h"
#include "download/livethreads.h"
#include "download/processrunner.h"
#include "download/savefolder.h"
#include "download/transferfigures.h"
#include "download/taskjournal.h"
#include "download/verdict.h"
#include "util/fileutil.h"
#include "util/frontend.h"
#include "util/rules.h"
#include "util/safename.h"
#include "util/settings.h"
#include "util/text.h"

namespace download {

namespace {

using Clock = std::chrono::steady_clock;

const std::string noSelectionText = "请先选择要操作的任务项";
const std::string badPidText = "PID不正确，无法完成任务";

// How ffmpeg is brought to an end (a stop, or a try that is given up): the interrupt, a second one
// after secondInterrupt (ffmpeg ignores the first while it is blocked in a read, the second ends
// that read), SIGKILL after gracefulExit, and giving up on it killedExit later. The fragments and
// the packets flushed as they come keep the data in every case.
constexpr auto secondInterrupt = std::chrono::seconds(3);
constexpr auto gracefulExit = std::chrono::seconds(10);
constexpr auto killedExit = std::chrono::seconds(3);
// The recording thread's poll: it sees a stop request within this time.
constexpr auto pollSlice = std::chrono::milliseconds(250);
// After an outage the address is tried again this often.
constexpr auto retryPause = std::chrono::seconds(3);
// What ffmpeg says when the interrupt ended a read; -xerror then makes its status 1.
constexpr std::string_view interruptedRead = "Immediate exit requested";
// What ffmpeg says when an HLS playlist no longer answers (refused, an error, a timeout): it then
// ends as if the live had ended, with status 0.
constexpr std::string_view playlistLost = "Failed to reload playlist";

// The task ID names the working file; it passes the same guard as every name taken from a page.
std::string taskName(const util::TaskRow& task) { return util::safeFileName(task.taskId(), util::fileStemBytes); }

// The working file of part number (from 1): TASK.mp4, TASK.2.mp4, TASK.3.mp4, ...
std::string partName(const std::string& task, int number) {
  return number == 1 ? task + ".mp4" : task + "." + std::to_string(number) + ".mp4";
}

}  // namespace

struct LiveRecorder::State {
  explicit State(util::Frontend& f) : frontend(f) {}

  std::shared_ptr<Recording> find(const std::string& taskId) const {
    std::lock_guard lock(mutex);
    const auto it = recordings.find(taskId);
    return it == recordings.end() ? nullptr : it->second;
  }

  void stopRecordings(const std::vector<std::shared_ptr<Recording>>& wanted, bool pump);

  util::Frontend& frontend;
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<Recording>> recordings;  // by task ID
  // Declared last, so that its threads are joined before anything they use goes.
  LiveThreads threads;
};

namespace {

// The status text of a recording that did not end as it should, or was saved in pieces; empty when
// there is nothing to say.
std::string statusText(const Verdict& verdict, const std::vector<SaveResult>& saved, bool joinFailed, bool apart) {
  std::string text;
  if (!verdict.saved()) text = "直播录制失败：" + verdict.reason();
  const auto unwritable = std::find_if(saved.begin(), saved.end(), [](const SaveResult& r) { return !r.inFolder; });
  if (joinFailed || apart) {
    std::string names;
    for (const SaveResult& result : saved) names += (names.empty() ? "" : "、") + result.path;
    text += (text.empty() ? "" : "；") +
            std::string(apart ? "直播中途改变了音视频流，分为 " : "各段录像无法合并，分为 ") +
            std::to_string(saved.size()) + " 个文件保存：" + names;
  } else if (!verdict.saved() && unwritable == saved.end() && !saved.empty()) {
    text += "，文件保存在：" + saved.front().path;
  }
  if (unwritable != saved.end() && !unwritable->folder.empty())
    text += (text.empty() ? "" : "；") + unwritableFolderText(*unwritable);
  return text;
}

// Joins, judges and saves the recording: once per recording, after its ffmpeg has gone. A recording
// that holds data goes to the save folder as TITLE.mp4 whatever the verdict: it is the user's.
void complete(util::Frontend& frontend, Recording& recording, bool pump) {
  const util::TaskRow& row = recording.task;
  const std::string& runDir = frontend.runDir();
  util::Frontend* events = pump ? &frontend : nullptr;
  // Without it the file may still be written: it is judged where it is and stays there.
  const bool settled = recording.over.load() && recording.ffmpegGone.load();
  const Recording::Taken taken = recording.taken();
  std::vector<Part> parts = taken.parts;
  // A fragment that the end cut short (a full disk, a kill) goes: the file then plays cleanly to its end.
  if (settled && !taken.transportStream)
    for (const Part& part : parts) trimToWholeFragments(part.path);
  std::erase_if(parts, [](const Part& part) { return !util::holdsData(part.path); });
  const std::string task = taskName(row);
  if (parts.empty()) {
    if (settled) deleteFile(runDir + "/Download/" + partName(task, 1));  // an empty leftover
    row.setState(util::TaskState::Failed);
    frontend.setStatusText("直播录制失败：" + Verdict::nothingArrived().reason());
    if (settled) unjournalTask(runDir, task);
    frontend.playNotice();
    recording.completed.store(true);
    frontend.taskEnded(util::ListKind::Live, row.taskId(), util::TaskState::Failed);
    return;
  }
  // Stopped while the stream was lost: the part before ended in the outage, the recording in the
  // stop. A last part whose stream went away holds less than the live: cut short, unless a stop
  // during the outage was the recording's end.
  EndKnown lastEnd;
  lastEnd.exitIrrelevant = taken.stoppedInOutage;
  lastEnd.inputCut = parts.back().cut && !taken.stoppedInOutage;
  std::vector<std::string> files;
  std::vector<MediaWanted> holds;  // what each file holds
  for (const Part& part : parts) {
    files.push_back(part.path);
    holds.push_back(part.wanted);
  }
  const auto sameParameters = [&parts](const Part& part) { return part.parameters == parts.front().parameters; };
  const auto sameStreams = [&parts](const Part& part) {
    return part.wanted.video == parts.front().wanted.video && part.wanted.audio == parts.front().wanted.audio;
  };
  const bool changed = !std::all_of(parts.begin(), parts.end(), sameParameters);
  bool joinFailed = false;
  // Parts that do not hold the same streams are not made one: each is saved as it is.
  const bool apart = changed && !std::all_of(parts.begin(), parts.end(), sameStreams) && settled;
  if (files.size() > 1 && settled && !apart) {
    const std::string joined = runDir + "/Download/" + task + ".joined.mp4";
    // Parts of other codecs or configurations play as one only when encoded anew; a copy would
    // hold two configurations under one.
    const ToolEnd joinTool = changed ? encodeLiveParts(runDir, files, joined, parts.front().wanted, events)
                                     : joinLiveParts(files, joined, taken.transportStream, events);
    // The joined file takes the first part's place in one step before the other parts go, so that
    // a run that ends in between leaves the whole recording or all of its parts.
    bool whole = judgeMedia(runDir, joined, parts.front().wanted, joinTool, events).saved();
    if (whole) {
      std::error_code ec;
      std::filesystem::rename(joined, files.front(), ec);
      whole = !ec;
    }
    if (whole) {
      for (std::size_t i = 1; i < files.size(); ++i) deleteFile(files[i]);
      files.resize(1);
      holds.resize(1);
    } else {
      deleteFile(joined);
      joinFailed = true;
    }
  }
  // An HLS recording is a transport stream; it becomes a real MP4, and stays a transport stream
  // (saved as such) where the MP4 does not judge as saved.
  std::vector<std::string> extensions(files.size(), ".mp4");
  for (std::size_t i = 0; settled && taken.transportStream && i < files.size(); ++i) {
    const std::string remuxed = runDir + "/Download/" + task + ".remux.mp4";
    const ToolEnd remuxTool = remuxToMp4(files[i], remuxed, events);
    bool made = judgeMedia(runDir, remuxed, holds[i], remuxTool, events).saved();
    if (made) {
      std::error_code ec;
      std::filesystem::rename(remuxed, files[i], ec);
      made = !ec;
    }
    if (!made) {
      deleteFile(remuxed);
      extensions[i] = ".ts";
    }
  }
  // The last part tells how the recording ended; the parts before it ended in the outages the
  // recording rode out, so for them only the file counts.
  Verdict verdict = judgeMedia(runDir, files.back(), holds.back(), parts.back().tool, lastEnd, events);
  EndKnown outage;
  outage.exitIrrelevant = true;
  for (std::size_t i = 0; files.size() > 1 && verdict.saved() && i + 1 < files.size(); ++i)
    verdict = judgeMedia(runDir, files[i], holds[i], parts[i].tool, outage, events);
  const util::TaskState ended = verdict.saved() ? util::TaskState::Done : util::TaskState::Failed;
  row.setState(ended);
  const std::string title = row.title();
  std::vector<SaveResult> saved;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (settled && title != row.taskId()) {
      const std::string stem = util::visibleFileName(title, "直播" + row.taskId(), util::fileStemBytes);
      const std::string name = (i == 0 ? stem : stem + "-" + std::to_string(i + 1)) + extensions[i];
      saved.push_back(saveToFolder(files[i], frontend.settings().saveDir(), name));
    } else {
      SaveResult stays;
      stays.inFolder = true;  // where it belongs when it is not moved
      stays.path = util::userPath(runDir, files[i]);
      saved.push_back(stays);
    }
  }
  if (!saved.empty()) row.setSavedPath(saved.front().path);
  const std::string status = statusText(verdict, saved, joinFailed, apart);
  if (!status.empty()) frontend.setStatusText(status);
  if (settled) unjournalTask(runDir, task);
  frontend.playNotice();
  recording.completed.store(true);
  frontend.taskEnded(util::ListKind::Live, row.taskId(), ended);
}

// How one try of ffmpeg went.
struct TryEnd {
  ToolEnd tool{"ffmpeg"};
  bool gone = false;      // ffmpeg has exited
  bool stopped = false;   // the thread was asked to end
  bool gaveUp = false;    // the reconnect window closed before this try got the stream
  bool stalled = false;   // no new data came for the stall limit and the reconnect window
  bool lost = false;      // the stream went away before its end (stalled, or the playlist lost)
  bool progress = false;  // ffmpeg reported recorded time: the stream came
  bool misstart = false;  // it began with another segment than the one asked for
  double seconds = 0;     // the recorded time it reported last
  std::vector<std::string> segments;  // HLS: the segments it got, oldest first
};

// The segment an HLS try is to begin with, and the playlist it was chosen from.
struct ExpectedStart {
  std::string segment;
  std::vector<std::string> listed;
};

// How long an HLS try may go without new data: ffmpeg itself waits for a playlist that stops
// updating, reloading it again and again, so the recorder watches the recorded time instead.
struct QuietLimits {
  Clock::duration reconnecting;  // then the row shows that the stream is being waited for
  Clock::duration lost;          // then the try is ended as an outage
};

// Reads ffmpeg's output until it exits. Column 6 shows the recorded time, counting the parts before
// (earlier seconds). Once the thread is asked to end it no longer touches the row, but it keeps
// draining the pipe (so that ffmpeg never blocks or dies on a full or broken pipe while it closes
// its file) and brings ffmpeg to its end. A try that has not got the stream by giveUpAt is ended
// the same way, and so is one that got no new data within quiet.lost, and one that opens another
// segment of the playlist first than the one expected.
TryEnd watch(ChildProcess& child, std::stop_token stop, Recording& recording, double earlier,
             std::optional<Clock::time_point> giveUpAt, std::optional<QuietLimits> quiet,
             const std::optional<ExpectedStart>& expected) {
  TryEnd end;
  // The size the row shows counts the parts before this try too.
  FfmpegFigures figures;
  long long earlierBytes = 0;
  {
    std::lock_guard lock(recording.partsMutex);
    for (const Part& part : recording.parts) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(part.path, ec);
      if (!ec) earlierBytes += static_cast<long long>(size);
    }
  }
  SegmentLog segments;
  bool startSeen = !expected;  // the first segment of the playlist it opened has been looked at
  std::string piece;
  std::string tail;  // the last output, for ffmpeg's last words
  std::optional<Clock::time_point> haltSince;
  int interrupts = 0;
  std::optional<Clock::time_point> killedAt;
  double newest = 0;             // the most recorded time ffmpeg has reported
  auto newestAt = Clock::now();  // when it reported it (or the try began)
  for (;;) {
    piece.clear();
    const ChildProcess::Read read = child.read(piece, pollSlice);
    if (read == ChildProcess::Read::Output) {
      end.tool.feed(piece);
      segments.feed(piece);
      if (!startSeen) {
        for (const std::string& opened : segments.opened()) {
          if (sameSegment(opened, expected->segment)) {
            startSeen = true;
          } else if (std::any_of(expected->listed.begin(), expected->listed.end(),
                                 [&opened](const std::string& listed) { return sameSegment(listed, opened); })) {
            startSeen = true;
            end.misstart = true;
          }
          if (startSeen) break;
        }
      }
      tail = (tail + piece).substr(tail.size() + piece.size() > 4096 ? tail.size() + piece.size() - 4096 : 0);
      const std::string time = lastReportedTime(piece);
      const auto seconds = clockSeconds(time);
      if (seconds && *seconds > 0) {
        end.seconds = *seconds;
        if (*seconds > newest) {
          newest = *seconds;
          newestAt = Clock::now();
          if (!stop.stop_requested() && recording.task.state() == util::TaskState::Reconnecting)
            recording.task.setState(util::TaskState::Downloading);
        }
        end.progress = true;
      }
      if (!time.empty() && !stop.stop_requested())
        recording.task.setProgress(earlier > 0 && seconds ? clockText(earlier + *seconds) : time);
      if (figures.feed(piece) && !stop.stop_requested()) {
        util::TransferFigures shown = figures.figures();
        if (shown.bytes >= 0) shown.bytes += earlierBytes;
        recording.task.setFigures(shown);
      }
    } else if (child.exited()) {
      end.gone = true;
      break;
    } else if (read == ChildProcess::Read::Closed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto now = Clock::now();
    if (!haltSince && stop.stop_requested()) {
      end.stopped = true;
      haltSince = now;
    } else if (!haltSince && end.misstart) {
      haltSince = now;
    } else if (!haltSince && giveUpAt && !end.progress && now >= *giveUpAt) {
      end.gaveUp = true;
      haltSince = now;
    } else if (!haltSince && quiet && now - newestAt >= quiet->lost) {
      end.stalled = true;
      haltSince = now;
    } else if (!haltSince && quiet && end.progress && now - newestAt >= quiet->reconnecting &&
               recording.task.state() == util::TaskState::Downloading) {
      recording.task.setState(util::TaskState::Reconnecting);
    }
    if (!haltSince) continue;
    if (interrupts == 0) {
      // The stop tool may have sent the first interrupt already.
      if (recording.haltedGroup.load() != child.pid()) ::kill(-child.pid(), SIGINT);
      interrupts = 1;
    } else if (interrupts == 1 && now - *haltSince > secondInterrupt) {
      ::kill(-child.pid(), SIGINT);
      interrupts = 2;
    } else if (!killedAt && now - *haltSince > gracefulExit) {
      killedAt = now;
      ::kill(-child.pid(), SIGKILL);
    } else if (killedAt && now - *killedAt > killedExit) {
      return end;  // not even SIGKILL ended it; it is reaped whenever it goes
    }
  }
  std::optional<int> status = child.exitCode();
  if (interrupts > 0 || recording.haltedGroup.load() == child.pid()) {
    end.tool.setInterrupted();
    // The read the interrupt ended is an input error to -xerror; the end is still the interrupt's.
    if (status == 1 && tail.find(interruptedRead) != std::string::npos) status = 255;
  }
  end.tool.setExit(status);
  end.lost = !end.stopped && (end.stalled || tail.find(playlistLost) != std::string::npos);
  end.segments = segments.got();
  return end;
}

// An FLV live, one connection after another: the recorder reads the stream itself and feeds
// ffmpeg, part by part. Any end of a connection that the user did not ask for is an outage, tried
// again at once after a connection that brought media, then every retryPause. The live has ended
// when every try for endSeconds is refused as gone (404, 403, 410) or ends before any media; it
// was lost when other failures fill the reconnect window.
void recordFlv(util::Frontend& frontend, Recording& recording, std::stop_token stop, const util::LiveTimings& timings,
               const std::string& task) {
  const util::TaskRow& row = recording.task;
  const std::string download = frontend.runDir() + "/Download/";
  const auto window = std::chrono::seconds(timings.reconnectSeconds);
  const auto ending = std::chrono::seconds(timings.endSeconds);
  int number = 1;
  bool hadStream = false;
  bool lost = false;  // the stream went away for longer than the window
  FlvConnection connection;
  connection.address = row.streamAddress();
  connection.stallSeconds = timings.stallSeconds;
  connection.nextPart = [&] { return download + partName(task, number++); };
  std::optional<Clock::time_point> outageSince;
  bool goneSeen = false;  // every try since goneSince has said the live is gone
  Clock::time_point goneSince{};
  while (!stop.stop_requested()) {
    connection.giveUpAt.reset();
    if (outageSince) connection.giveUpAt = *outageSince + window;
    const FlvConnectionEnd end = recordFlvConnection(connection, recording, stop);
    connection.earlier += end.seconds;
    if (end.newest) connection.after = end.newest;
    hadStream = hadStream || end.media;
    if (end.stopped) {
      if (!end.media && outageSince) recording.setStoppedInOutage();
      break;
    }
    // Nothing more can be done: ffmpeg left running or failing, a full disk, a stream that never came.
    if (end.leftRunning || end.ffmpegFailed || end.diskFull || !hadStream) break;
    const auto now = Clock::now();
    const bool gone = end.httpStatus == 404 || end.httpStatus == 403 || end.httpStatus == 410 ||
                      (end.closed && !end.media);
    if (end.media) {
      outageSince = now;
      goneSeen = false;
    } else if (!outageSince) {
      outageSince = now;
    }
    if (gone) {
      if (!goneSeen) goneSince = now;
      goneSeen = true;
      if (now - goneSince >= ending) break;  // the live is over
    } else {
      goneSeen = false;
      if (now - *outageSince >= window) {
        lost = true;
        break;
      }
    }
    row.setState(util::TaskState::Reconnecting);
    if (end.media) continue;
    const auto retryAt = now + retryPause;
    while (!stop.stop_requested() && Clock::now() < retryAt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (stop.stop_requested()) {
      recording.setStoppedInOutage();
      break;
    }
  }
  if (lost) {
    std::lock_guard lock(recording.partsMutex);
    if (!recording.parts.empty()) recording.parts.back().cut = true;
  }
}

// The recording thread's routine for one row: an FLV live read by the recorder itself, or an HLS
// live with one ffmpeg try after another while the stream comes back within the reconnect window,
// each try that gets the stream writing the next part file.
void record(util::Frontend& frontend, Recording& recording, std::stop_token stop) {
  const util::TaskRow& row = recording.task;
  const std::string address = row.streamAddress();
  // An address that is not a plain web address never reaches ffmpeg (it could name a file or a
  // device, or pass for an option).
  if (stop.stop_requested() || !util::isSafeWebAddress(address)) {
    recording.ffmpegGone.store(true);
    recording.over.store(true);
    if (recording.claim()) complete(frontend, recording, false);
    return;
  }
  const std::string& runDir = frontend.runDir();
  const util::LiveTimings timings = util::loadLiveTimings(runDir);
  const std::string task = taskName(row);
  const bool flv = util::streamFormat(address) == ".flv";
  const LiveForm form = LiveForm::TransportStream;
  MediaWanted wanted;
  wanted.audio = false;
  // A live's outages (a segment the playlist could not give, a connection that dropped) leave holes
  // that no recording can fill; where they are is not told here.
  wanted.holesExpected = true;
  {
    std::lock_guard lock(recording.partsMutex);
    recording.wanted = wanted;
    recording.transportStream = !flv;
  }
  journalTask(runDir, TaskJournal::Kind::Live, task,
              util::visibleFileName(row.title(), "直播" + row.taskId(), util::fileStemBytes));
  if (flv) {
    recording.ffmpegGone.store(true);
    recordFlv(frontend, recording, stop, timings, task);
    recording.over.store(true);
    if (recording.claim()) complete(frontend, recording, false);
    return;
  }
  const auto window = std::chrono::seconds(timings.reconnectSeconds);
  int number = 1;
  bool hadStream = false;
  double earlier = 0;  // recorded seconds of the parts before
  std::optional<Clock::time_point> outageSince;
  std::vector<std::string> got;  // HLS: the segments the parts got, oldest first (the newest kept)
  double targetSeconds = 0;      // HLS: the playlist's target duration, as last read
  int misstarts = 0;             // tries in a row that began with another segment than asked for
  while (!stop.stop_requested()) {
    const std::string name = partName(task, number);
    std::optional<int> startIndex;
    std::optional<ExpectedStart> expected;
    if (form == LiveForm::TransportStream) {
      // The playlist as it stands: its target duration, and after an outage where the next part
      // begins, so that it holds no segment twice.
      LivePlaylist playlist = readLivePlaylist(address, timings.stallSeconds);
      if (playlist.read && playlist.targetSeconds > 0) targetSeconds = playlist.targetSeconds;
      startIndex = playlist.read ? nextStartIndex(playlist.segments, got) : std::nullopt;
      // Nothing newer listed yet: the next segment is waited for, up to two target durations.
      const auto waitUntil = Clock::now() + std::chrono::milliseconds(static_cast<long long>(
                                                std::max(2.0, 2 * targetSeconds) * 1000));
      while (startIndex && *startIndex >= static_cast<int>(playlist.segments.size()) && !stop.stop_requested() &&
             Clock::now() < waitUntil && (!outageSince || Clock::now() - *outageSince < window)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        LivePlaylist again = readLivePlaylist(address, timings.stallSeconds);
        if (!again.read) break;
        playlist = std::move(again);
        startIndex = nextStartIndex(playlist.segments, got);
      }
      if (startIndex && !playlist.segments.empty()) {
        startIndex = std::min(*startIndex, static_cast<int>(playlist.segments.size()) - 1);
        if (misstarts < 2) expected = ExpectedStart{playlist.segments[static_cast<std::size_t>(*startIndex)],
                                                    playlist.segments};
      }
    }
    ChildProcess child;
    ChildProcess::Options options;
    options.ownProcessGroup = true;
    options.endSignal = SIGINT;  // so that a recording outliving the program is closed, not cut
    recording.ffmpegGone.store(false);
    if (!child.start(liveFfmpegArguments(form, address, "Download/" + name, timings.stallSeconds, startIndex),
                     options)) {
      recording.ffmpegGone.store(true);
      break;
    }
    row.setProcessId(child.pid());
    std::optional<Clock::time_point> giveUpAt;
    if (outageSince) giveUpAt = *outageSince + window;
    std::optional<QuietLimits> quiet;
    if (form == LiveForm::TransportStream) {
      // Segments come one target duration apart: a quiet shorter than two of them is no stall.
      const auto stall = std::max<Clock::duration>(
          std::chrono::seconds(timings.stallSeconds),
          std::chrono::milliseconds(static_cast<long long>(2 * targetSeconds * 1000)));
      quiet = QuietLimits{stall, stall + window};
    }
    const TryEnd end = watch(child, stop, recording, earlier, giveUpAt, quiet, expected);
    const std::string path = runDir + "/Download/" + name;
    // The playlist moved on between its reading and ffmpeg's: the try goes, and the next one reads
    // it again at once.
    if (end.misstart && end.gone && !end.stopped) {
      deleteFile(path);
      recording.ffmpegGone.store(true);
      ++misstarts;
      continue;
    }
    misstarts = 0;
    // A try that got the stream is a part; so is whatever the first try left (the verdict judges it).
    if (end.progress || (number == 1 && util::holdsData(path))) {
      std::lock_guard lock(recording.partsMutex);
      Part part;
      part.path = path;
      part.tool = end.tool;
      part.cut = end.lost;
      part.wanted = wanted;
      part.seconds = end.seconds;
      recording.parts.push_back(std::move(part));
      got.insert(got.end(), end.segments.begin(), end.segments.end());
      if (got.size() > 64) got.erase(got.begin(), got.end() - 64);
      earlier += end.seconds;
      hadStream = true;
      ++number;
    } else if (end.gone) {
      deleteFile(path);
    }
    if (end.stopped && !end.progress && outageSince) {
      std::lock_guard lock(recording.partsMutex);
      recording.stoppedInOutage = true;  // stopped while trying to get the stream back
    }
    if (!end.gone) break;  // left running: nothing more can be done here
    recording.ffmpegGone.store(true);
    // A clean end (HLS end list, FLV end of stream), a stop, a full disk, a stream that never came,
    // or a stall that has had its window (a try after it would only get the same segments again).
    if (end.stopped || end.gaveUp || end.stalled || (end.tool.endedAsItShould() && !end.lost) ||
        end.tool.reportedDiskFull() || !hadStream)
      break;
    if (end.progress || !outageSince) outageSince = Clock::now();
    if (Clock::now() - *outageSince >= window) break;
    row.setState(util::TaskState::Reconnecting);
    const auto retryAt = Clock::now() + retryPause;
    while (!stop.stop_requested() && Clock::now() < retryAt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (stop.stop_requested()) {
      std::lock_guard lock(recording.partsMutex);
      recording.stoppedInOutage = true;
      break;
    }
    if (Clock::now() - *outageSince >= window) break;
  }
  recording.over.store(true);
  if (recording.claim()) complete(frontend, recording, false);
}

}  // namespace

void LiveRecorder::State::stopRecordings(const std::vector<std::shared_ptr<Recording>>& wanted, bool pump) {
  std::vector<std::shared_ptr<Recording>> mine;
  for (const auto& recording : wanted) {
    if (!recording->claim()) continue;  // already ending by itself or through another stop
    mine.push_back(recording);
    const int pid = recording->task.processId();
    if (pid < 2) {
      frontend.setStatusText(badPidText);
    } else if (!recording->ffmpegGone.load()) {
      // Noted first: ffmpeg may end on the interrupt before the stop tool has returned.
      recording->haltedGroup.store(pid);
      const auto ran = runCommand({"Bin/Haltrec", "--pid=\"" + std::to_string(pid) + "\""}, {},
                                  pump ? &frontend : nullptr);
      if (!ran) recording->haltedGroup.store(0);
    }
    int entry;
    {
      std::lock_guard lock(mutex);
      entry = recording->entry;
    }
    threads.endThread(entry);
  }
  // ffmpeg closes its file on the interrupt; the file moves only once it has exited.
  const auto due = Clock::now() + gracefulExit + killedExit + std::chrono::seconds(1);
  for (;;) {
    bool waiting = false;
    for (const auto& recording : mine) waiting = waiting || !recording->over.load();
    if (!waiting || Clock::now() > due) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& recording : mine) complete(frontend, *recording, pump);
}

LiveRecorder::LiveRecorder(util::Frontend& frontend) : state_(std::make_unique<State>(frontend)) {}

LiveRecorder::~LiveRecorder() {
  std::vector<std::shared_ptr<Recording>> running;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [taskId, recording] : state_->recordings)
      if (!recording->claimed.load()) running.push_back(recording);
  }
  // The owner is going away: no events are run for it any more.
  state_->stopRecordings(running, false);
}

void LiveRecorder::startRecording(const std::string& taskId) {
  util::Frontend& frontend = state_->frontend;
  const util::TaskRow task(frontend.taskList(util::ListKind::Live), taskId);
  const int row = task.row();
  if (row < 0) return;
  auto recording = std::make_shared<Recording>(task);
  std::lock_guard lock(state_->mutex);
  // A task is recorded once; a finished one is not restarted.
  if (!state_->recordings.emplace(taskId, recording).second) return;
  recording->entry = state_->threads.startThread(
      [&frontend, recording](std::stop_token stop, int) { record(frontend, *recording, stop); }, row);
}

void LiveRecorder::stopRecording(const std::string& taskId) {
  util::Frontend& frontend = state_->frontend;
  const util::TaskRow task(frontend.taskList(util::ListKind::Live), taskId);
  if (task.row() < 0) {
    frontend.setStatusText(noSelectionText);
    return;
  }
  const std::optional<util::TaskState> state = task.state();
  if (state != util::TaskState::Downloading && state != util::TaskState::Reconnecting) return;
  // A row that no recording of ours belongs to has no ffmpeg to stop.
  if (const auto recording = state_->find(taskId)) state_->stopRecordings({recording}, true);
}

bool LiveRecorder::finished(const std::string& taskId) const {
  const auto recording = state_->find(taskId);
  return !recording || recording->completed.load();
}

}  // namespace download
