#include "clip/clipper.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "clip/scrambler.h"
#include "download/ffmpegprogress.h"
#include "download/processrunner.h"
#include "download/savefolder.h"
#include "download/taskjournal.h"
#include "download/tooltimeout.h"
#include "download/verdict.h"
#include "util/fileutil.h"
#include "util/frontend.h"
#include "util/safename.h"
#include "util/settings.h"
#include "util/text.h"
#include "util/timeutil.h"

namespace clip {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits, at least one, and at most maxDigits of them when maxDigits is not 0.
bool allDigits(std::string_view text, std::size_t maxDigits = 0) {
  if (text.empty() || (maxDigits != 0 && text.size() > maxDigits)) return false;
  for (const char c : text)
    if (!isDigit(c)) return false;
  return true;
}

// What the clip must hold: a stream kept on its own is required; with both kept, either will do,
// since a source may have no sound (or no picture) to keep.
download::MediaWanted wantedStreams(bool video, bool audio) {
  download::MediaWanted wanted;
  wanted.video = video && !audio;
  wanted.audio = audio && !video;
  wanted.wholeInput = true;
  return wanted;
}

// The length in seconds of a source that ffprobe reads as an HLS playlist which states it (one
// that has ended); nullopt for every other source, and when it cannot be read.
std::optional<double> hlsSeconds(const std::string& runDir, const std::string& source, util::Frontend& frontend) {
  std::vector<std::string> argv{download::ffprobePath(runDir), "-v", "error"};
  if (util::isSafeWebAddress(source)) {
    argv.push_back("-rw_timeout");
    argv.push_back(std::to_string(download::toolReadTimeoutSeconds * 1'000'000));
  }
  for (const char* piece : {"-show_entries", "format=format_name,duration", "-of", "flat"}) argv.push_back(piece);
  argv.push_back(source);
  std::string out;
  const auto status = download::runCommand(argv, [&out](std::string_view piece) { out.append(piece); }, &frontend);
  if (!status || *status != 0) return std::nullopt;
  if (util::textBetween(out, "format.format_name=\"", "\"").find("hls") == std::string::npos) return std::nullopt;
  return timeSeconds(util::textBetween(out, "format.duration=\"", "\""));
}

// The length of ffmpeg's input as its log states it ("Duration: 00:00:40.00, start: ..."); nullopt
// when the log says "Duration: N/A", as for a live stream, or says nothing.
std::optional<double> inputSeconds(std::string_view log) {
  const std::size_t input = log.find("Input #0");
  if (input == std::string_view::npos) return std::nullopt;
  return timeSeconds(util::textBetween(log.substr(input), "Duration: ", ","));
}

// How much shorter than asked a clip may be: a copy cuts at the packets' times.
constexpr double lengthTolerance = 1.0;

}  // namespace

std::optional<double> timeSeconds(std::string_view text) {
  const std::string time(util::trimmed(text));
  if (!readableTime(time)) return std::nullopt;
  std::string_view rest = time;
  double scale = 1;
  if (rest.find(':') == std::string_view::npos) {
    for (const auto& [unit, factor] : {std::pair{"ms", 1e-3}, std::pair{"us", 1e-6}, std::pair{"s", 1.0}})
      if (rest.ends_with(unit)) {
        rest.remove_suffix(std::string_view(unit).size());
        scale = factor;
        break;
      }
  }
  // Each part before a colon counts sixty of the next; only the last one holds a fraction.
  double seconds = 0;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string part(rest.substr(0, colon));
    seconds = seconds * 60 + std::stod(part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return seconds * scale;
}

bool readableTime(std::string_view text) {
  const std::string time(util::trimmed(text));
  std::string_view rest = time;
  // Plain seconds may carry a unit; the clock form may not.
  if (rest.find(':') == std::string_view::npos) {
    for (const std::string_view unit : {"ms", "us", "s"})
      if (rest.size() > unit.size() && rest.ends_with(unit)) {
        rest.remove_suffix(unit.size());
        break;
      }
  }
  if (const std::size_t dot = rest.find('.'); dot != std::string_view::npos) {
    if (!allDigits(rest.substr(dot + 1))) return false;
    rest = rest.substr(0, dot);
  }
  std::vector<std::string_view> parts;
  for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1))
    parts.push_back(rest.substr(0, colon));
  parts.push_back(rest);
  if (parts.size() > 3 || !allDigits(parts[0])) return false;
  // Minutes and seconds after a colon are two digits at most and below 60.
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (!allDigits(parts[i], 2) || std::stoi(std::string(parts[i])) >= 60) return false;
  return true;
}

std::string outputExtension(bool video, bool audio) { return !video && audio ? ".mp3" : ".mp4"; }

std::vector<std::string> codecArguments(bool video, bool audio) {
  if (video && audio) return {"-c", "copy", "-y"};
  if (video) return {"-c:v", "copy"};
  return {};
}

std::optional<std::string> allowedSource(const std::string& runDir, const std::string& source) {
  if (util::isSafeWebAddress(source)) return source;
  if (source.empty()) return std::nullopt;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path path(source);
  if (path.is_relative()) path = fs::path(runDir) / path;
  // Links and ".." are resolved first, so that only what really lies in Download/ passes.
  const fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  const fs::path folder = fs::canonical(fs::path(runDir) / "Download", ec);
  if (ec) return std::nullopt;
  const std::string inside = folder.string() + "/";
  const std::string file = real.string();
  if (file.compare(0, inside.size(), inside) != 0) return std::nullopt;
  return file;
}

std::vector<std::string> cutArguments(const std::string& runDir, const std::string& source,
                                      const std::string& from, const std::string& to, bool video,
                                      bool audio, const std::string& outputPath) {
  std::vector<std::string> argv{runDir + "/Bin/ffmpeg"};
  // Both times go before the input, so that ffmpeg seeks in the input.
  if (const std::string start(util::trimmed(from)); start != unsetTime) {
    argv.push_back("-ss");
    argv.push_back(start);
  }
  if (const std::string end(util::trimmed(to)); end != unsetTime) {
    argv.push_back("-to");
    argv.push_back(end);
  }
  // A server that stops sending ends the read after a while instead of holding the cut for good.
  if (util::isSafeWebAddress(source)) {
    argv.push_back("-rw_timeout");
    argv.push_back(std::to_string(download::toolReadTimeoutSeconds * 1'000'000));
  }
  argv.push_back("-i");
  argv.push_back(source);
  for (std::string& piece : codecArguments(video, audio)) argv.push_back(std::move(piece));
  argv.push_back("-threads");
  argv.push_back("4");
  argv.push_back(outputPath);
  return argv;
}

std::optional<std::string> cutProgress(std::string_view piece) {
  // ffmpeg's own lines here end in "\n" alone, so a piece without a "\r\n" is read whole.
  std::string time = download::progressTime(util::toValidUtf8(piece));
  if (time.empty()) return std::nullopt;
  return time;
}

CutResult runCut(const CutRequest& request, util::Frontend& frontend, CutView& view) {
  view.setCutInfo(preparingText);
  const std::string typed(util::trimmed(request.source));
  if (typed.empty()) {
    frontend.showMessage(util::Frontend::MessageKind::Information, "", emptySourceText);
    return {CutOutcome::NoSource, {}};
  }
  // A time ffmpeg would not read, or would read as before the start, is the user's to mend: the boxes
  // keep what was typed.
  for (const auto& [time, refusal] : {std::pair{&request.from, badStartText}, std::pair{&request.to, badEndText}}) {
    if (!readableTime(*time)) {
      view.setCutInfo(refusal + std::string(util::trimmed(*time)) + timeHintText);
      return {CutOutcome::RefusedTime, {}};
    }
  }
  const std::string& runDir = frontend.runDir();
  const std::string extension = outputExtension(request.video, request.audio);
  // A scrambled address comes back in clear; one with a wrong tag comes back empty and is refused.
  const std::optional<std::string> source = allowedSource(runDir, scrambleText(typed, clip::Scramble::Reveal));
  const std::string output =
      runDir + "/Download/" + util::timeStampText() + "-" + util::randomDigits(6) + extension;

  view.setCutEnabled(false);
  frontend.setStatusText(workingText);
  CutResult result{CutOutcome::Failed, {}};
  std::optional<download::Verdict> verdict;
  // ffmpeg ignores a start past the end of an HLS stream and copies the whole stream: such a start
  // fails as it does for a file, where ffmpeg makes an empty clip.
  const std::optional<double> start = timeSeconds(request.from);
  if (source && start && *start > 0) {
    const std::optional<double> length = hlsSeconds(runDir, *source, frontend);
    if (frontend.closing()) return result;
    if (length && *start >= *length) verdict = download::Verdict{download::Failure::CutShort};
  }
  // The user or a signal stopped the cut before its end: what it made is no fault of the source.
  bool stopped = frontend.stopAsked();
  if (source && !verdict && !stopped) {
    util::ensureDirectory(runDir + "/Download");
    // Journaled, so that a clip cut off by the end of the program is saved under its name at the
    // next start, as a recording is.
    const std::string clipId = std::filesystem::path(output).stem().string();
    const std::string name(util::trimmed(request.saveName));
    download::journalTask(runDir, download::TaskJournal::Kind::Clip, clipId,
                          name.empty() ? clipId : util::safeFileName(name, util::fileStemBytes) + extension);
    download::ToolEnd ffmpeg("ffmpeg");
    std::string head;  // the start of ffmpeg's log, where it describes its input
    ffmpeg.setExit(download::runCommand(
        cutArguments(runDir, *source, request.from, request.to, request.video, request.audio, output),
        [&view, &ffmpeg, &head](std::string_view piece) {
          ffmpeg.feed(piece);
          if (head.size() < 65536) head.append(piece.substr(0, 65536 - head.size()));
          if (const auto progress = cutProgress(piece)) view.setCutInfo(*progress);
        },
        &frontend));
    // The program is closing and ffmpeg goes on: nothing more is done with its file.
    if (frontend.closing()) return result;
    download::unjournalTask(runDir, clipId);
    verdict = download::judgeMedia(runDir, output, wantedStreams(request.video, request.audio), ffmpeg, &frontend);
    // A clip asks for a length: one that stops short of its end time is not whole, unless the
    // source itself ends sooner (a file, an HLS stream that has ended). A live states no length.
    const std::optional<double> end = timeSeconds(request.to);
    if (verdict->saved() && end && *end > 0) {
      const double asked = std::min(*end, inputSeconds(head).value_or(*end)) - start.value_or(0);
      if (verdict->seconds + lengthTolerance < asked) verdict->failure = download::Failure::CutShort;
    }
    stopped = !verdict->saved() && (frontend.stopAsked() || ffmpeg.signalled());
    if (verdict->saved()) {
      result = {CutOutcome::Done, output};
    } else if (verdict->seconds >= wantedStreams(request.video, request.audio).minSeconds) {
      // It plays, but not as asked (ffmpeg failed, the disk ran full): kept for the user to judge,
      // beside itself under the name the user chose.
      result.path = output;
      if (!name.empty())
        result.path = download::moveToFreeName(
            output, runDir + "/Download/" + util::safeFileName(name, util::fileStemBytes) + extension, &frontend);
    } else {
      download::deleteFile(output);
    }
  }

  // A failed cut ends on its reason: the closing text would read as a success.
  std::string failure;
  if (result.outcome == CutOutcome::Done) {
    if (const std::string name(util::trimmed(request.saveName)); !name.empty()) {
      const std::string folder = request.saveDir ? *request.saveDir : frontend.settings().saveDir();
      const download::SaveResult saved = download::saveToFolder(
          output, folder, util::safeFileName(name, util::fileStemBytes) + extension, &frontend);
      result.path = saved.path;
      const std::string text = saved.inFolder ? savedText + saved.path : download::unwritableFolderText(saved);
      view.setCutInfo(text);
      frontend.setStatusText(text);
    }
  } else if (!source) {
    failure = refusedText;
  } else if (stopped) {
    failure = result.path.empty() ? std::string(stoppedText) + "没有生成文件" : stoppedText + std::string("已剪辑的部分留在：") + result.path;
  } else if (!result.path.empty()) {
    failure = std::string(failedPrefix) + verdict->reason() + "，文件留在：" + result.path;
  } else if (verdict->failure == download::Failure::DiskFull) {
    failure = std::string(failedPrefix) + verdict->reason() + "，没有生成文件";
  } else {
    failure = failedText;
  }
  if (!failure.empty()) view.setCutInfo(failure);
  frontend.setStatusText(failure.empty() ? finishedText : failure);
  frontend.playNotice();
  view.resetBoxes();
  view.setCutEnabled(true);
  return result;
}

}  // namespace clip
