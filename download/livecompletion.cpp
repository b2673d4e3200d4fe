#include "download/livecompletion.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "download/liveffmpeg.h"
#include "download/liverecording.h"
#include "download/processrunner.h"
#include "download/savefolder.h"
#include "download/taskend.h"
#include "download/taskjournal.h"
#include "download/verdict.h"
#include "util/fileutil.h"
#include "util/frontend.h"
#include "util/safename.h"
#include "util/settings.h"

namespace download {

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

// The completion steps of one recording, in order.
class Completion {
public:
  Completion(util::Frontend& frontend, Recording& recording, bool pump)
      : frontend_(frontend), recording_(recording), row_(recording.task), runDir_(frontend.runDir()),
        events_(pump ? &frontend : nullptr),
        // Without it the file may still be written: it is judged where it is and stays there.
        settled_(recording.over.load() && recording.ffmpegGone.load()), taken_(recording.taken()),
        task_(liveTaskName(recording.task)) {}

  void run();

private:
  // No part holds data: the recording failed with nothing to save.
  void endEmpty();
  // Several parts become one file where they can.
  void joinParts();
  // An HLS recording is a transport stream; it becomes a real MP4, and stays a transport stream
  // (saved as such) where the MP4 does not judge as saved.
  void remuxParts();
  Verdict judge() const;
  std::vector<SaveResult> save();
  // The recording's end: out of the journal once its files are settled, then the task's end.
  void end(const TaskEnd& how);

  util::Frontend& frontend_;
  Recording& recording_;
  const util::TaskRow& row_;
  const std::string runDir_;
  util::Frontend* const events_;
  const bool settled_;
  const Recording::Taken taken_;
  const std::string task_;
  std::vector<Part> parts_;
  std::vector<std::string> files_;
  std::vector<MediaWanted> holds_;  // what each file holds
  std::vector<std::string> extensions_;
  bool joinFailed_ = false;
  bool apart_ = false;  // parts that do not hold the same streams are not made one: each is saved as it is
};

void Completion::run() {
  parts_ = taken_.parts;
  // A fragment that the end cut short (a full disk, a kill) goes: the file then plays cleanly to its end.
  if (settled_ && !taken_.transportStream)
    for (const Part& part : parts_) trimToWholeFragments(part.path);
  std::erase_if(parts_, [](const Part& part) { return !util::holdsData(part.path); });
  if (parts_.empty()) return endEmpty();
  for (const Part& part : parts_) {
    files_.push_back(part.path);
    holds_.push_back(part.wanted);
  }
  joinParts();
  remuxParts();
  const Verdict verdict = judge();
  const std::vector<SaveResult> saved = save();
  if (!saved.empty()) row_.setSavedPath(saved.front().path);
  end({verdict.saved() ? util::TaskState::Done : util::TaskState::Failed,
       statusText(verdict, saved, joinFailed_, apart_)});
}

void Completion::endEmpty() {
  if (settled_) deleteFile(runDir_ + "/Download/" + livePartName(task_, 1));  // an empty leftover
  end({util::TaskState::Failed, "直播录制失败：" + Verdict::nothingArrived().reason()});
}

void Completion::end(const TaskEnd& how) {
  if (settled_) unjournalTask(runDir_, task_);
  endTask(frontend_, util::ListKind::Live, row_, how, [this] { recording_.completed.store(true); });
}

void Completion::joinParts() {
  const Part& first = parts_.front();
  const bool changed =
      !std::all_of(parts_.begin(), parts_.end(), [&first](const Part& part) { return part.parameters == first.parameters; });
  const bool sameStreams = std::all_of(parts_.begin(), parts_.end(), [&first](const Part& part) {
    return part.wanted.video == first.wanted.video && part.wanted.audio == first.wanted.audio;
  });
  apart_ = changed && !sameStreams && settled_;
  if (files_.size() <= 1 || !settled_ || apart_) return;
  const std::string joined = runDir_ + "/Download/" + task_ + ".joined.mp4";
  // Parts of other codecs or configurations play as one only when encoded anew; a copy would hold
  // two configurations under one.
  const ToolEnd joinTool = changed ? encodeLiveParts(runDir_, files_, joined, first.wanted, events_)
                                   : joinLiveParts(files_, joined, taken_.transportStream, events_);
  // The joined file takes the first part's place in one step before the other parts go, so that a
  // run that ends in between leaves the whole recording or all of its parts.
  bool whole = judgeMedia(runDir_, joined, first.wanted, joinTool, events_).saved();
  if (whole) {
    std::error_code ec;
    std::filesystem::rename(joined, files_.front(), ec);
    whole = !ec;
  }
  if (whole) {
    for (std::size_t i = 1; i < files_.size(); ++i) deleteFile(files_[i]);
    files_.resize(1);
    holds_.resize(1);
  } else {
    deleteFile(joined);
    joinFailed_ = true;
  }
}

void Completion::remuxParts() {
  extensions_.assign(files_.size(), ".mp4");
  for (std::size_t i = 0; settled_ && taken_.transportStream && i < files_.size(); ++i) {
    const std::string remuxed = runDir_ + "/Download/" + task_ + ".remux.mp4";
    const ToolEnd remuxTool = remuxToMp4(files_[i], remuxed, events_);
    bool made = judgeMedia(runDir_, remuxed, holds_[i], remuxTool, events_).saved();
    if (made) {
      std::error_code ec;
      std::filesystem::rename(remuxed, files_[i], ec);
      made = !ec;
    }
    if (!made) {
      deleteFile(remuxed);
      extensions_[i] = ".ts";
    }
  }
}

Verdict Completion::judge() const {
  // The last part tells how the recording ended; the parts before it ended in the outages the
  // recording rode out, so for them only the file counts. Stopped while the stream was lost, the
  // part before ended in the outage and the recording in the stop. A last part whose stream went
  // away holds less than the live: cut short, unless a stop during the outage was the recording's end.
  EndKnown lastEnd;
  lastEnd.exitIrrelevant = taken_.stoppedInOutage;
  lastEnd.inputCut = parts_.back().cut && !taken_.stoppedInOutage;
  Verdict verdict = judgeMedia(runDir_, files_.back(), holds_.back(), parts_.back().tool, lastEnd, events_);
  EndKnown outage;
  outage.exitIrrelevant = true;
  for (std::size_t i = 0; files_.size() > 1 && verdict.saved() && i + 1 < files_.size(); ++i)
    verdict = judgeMedia(runDir_, files_[i], holds_[i], parts_[i].tool, outage, events_);
  return verdict;
}

std::vector<SaveResult> Completion::save() {
  const std::string title = row_.title();
  std::vector<SaveResult> saved;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (settled_ && title != row_.taskId()) {
      const std::string stem = util::visibleFileName(title, "直播" + row_.taskId(), util::fileStemBytes);
      const std::string name = (i == 0 ? stem : stem + "-" + std::to_string(i + 1)) + extensions_[i];
      saved.push_back(saveToFolder(files_[i], frontend_.settings().saveDir(), name));
    } else {
      SaveResult stays;
      stays.inFolder = true;  // where it belongs when it is not moved
      stays.path = util::userPath(runDir_, files_[i]);
      saved.push_back(stays);
    }
  }
  return saved;
}

}  // namespace

void completeRecording(util::Frontend& frontend, Recording& recording, bool pump) {
  Completion(frontend, recording, pump).run();
}

}  // namespace download
