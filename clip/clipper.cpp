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
  std::vector<std::string> options;
  if (util::isSafeWebAddress(source)) {
    options.push_back("-rw_timeout");
    options.push_back(std::to_string(download::toolReadTimeoutSeconds * 1'000'000));
  }
  for (const char* piece : {"-show_entries", "format=format_name,duration", "-of", "flat"}) options.push_back(piece);
  std::string out;
  const auto status = download::runProbe(runDir, options, source, [&out](std::string_view piece) { out.append(piece); },
                                         &frontend, download::OnStop::Interrupt);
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

namespace {

// A request that is refused before anything runs: no source typed, or a time ffmpeg would not read
// (or would read as before the start), which is the user's to mend: the boxes keep what was typed.
std::optional<CutResult> refusedRequest(const CutRequest& request, util::Frontend& frontend, CutView& view) {
  if (util::trimmed(request.source).empty()) {
    frontend.showMessage(util::Frontend::MessageKind::Information, "", emptySourceText);
    return CutResult{CutOutcome::NoSource, {}};
  }
  for (const auto& [time, refusal] : {std::pair{&request.from, badStartText}, std::pair{&request.to, badEndText}}) {
    if (!readableTime(*time)) {
      view.setCutInfo(refusal + std::string(util::trimmed(*time)) + timeHintText);
      return CutResult{CutOutcome::RefusedTime, {}};
    }
  }
  return std::nullopt;
}

// One cut that ran: the clip's verdict, and whether the user or a signal stopped it before it was
// whole.
struct Cut {
  download::Verdict verdict;
  bool stopped = false;
};

// ffmpeg cuts source into output, journaled meanwhile, and the clip is judged; nullopt when the
// program is closing while it runs (ffmpeg goes on, and nothing more is done with its file).
std::optional<Cut> cutSource(const CutRequest& request, const std::string& source, const std::string& output,
                             std::optional<double> start, util::Frontend& frontend, CutView& view) {
  const std::string& runDir = frontend.runDir();
  util::ensureDirectory(runDir + "/Download");
  // Journaled, so that a clip cut off by the end of the program is saved under its name at the
  // next start, as a recording is.
  const std::string clipId = std::filesystem::path(output).stem().string();
  const std::string name(util::trimmed(request.saveName));
  const std::string extension = outputExtension(request.video, request.audio);
  download::journalTask(runDir, download::TaskJournal::Kind::Clip, clipId,
                        name.empty() ? clipId : util::safeFileName(name, util::fileStemBytes) + extension);
  download::ToolEnd ffmpeg("ffmpeg");
  std::string head;  // the start of ffmpeg's log, where it describes its input
  ffmpeg.setExit(download::runCommand(
      cutArguments(runDir, source, request.from, request.to, request.video, request.audio, output),
      [&view, &ffmpeg, &head](std::string_view piece) {
        ffmpeg.feed(piece);
        if (head.size() < 65536) head.append(piece.substr(0, 65536 - head.size()));
        if (const auto progress = cutProgress(piece)) view.setCutInfo(*progress);
      },
      &frontend));
  if (frontend.closing()) return std::nullopt;
  download::unjournalTask(runDir, clipId);
  // A clip asks for a length: one that stops short of its end time is not whole, unless the source
  // itself ends sooner (a file, an HLS stream that has ended). A live states no length.
  download::MediaWanted wanted = wantedStreams(request.video, request.audio);
  if (const std::optional<double> end = timeSeconds(request.to); end && *end > 0)
    wanted.askedSeconds = std::min(*end, inputSeconds(head).value_or(*end)) - start.value_or(0);
  Cut cut{download::judgeMedia(runDir, output, wanted, ffmpeg, &frontend)};
  cut.stopped = !cut.verdict.saved() && (frontend.stopAsked() || ffmpeg.signalled());
  return cut;
}

// Where a clip that did not judge as saved goes: one that plays, but not as asked (ffmpeg failed, the
// disk ran full), is kept for the user to judge, beside itself under the name the user chose; one
// that does not is removed. The path it was kept at; empty when it went.
std::string keepUnwholeClip(const CutRequest& request, const download::Verdict& verdict, const std::string& output,
                            util::Frontend& frontend) {
  if (verdict.seconds < wantedStreams(request.video, request.audio).minSeconds) {
    download::deleteFile(output);
    return {};
  }
  const std::string name(util::trimmed(request.saveName));
  if (name.empty()) return output;
  return download::moveToFreeName(output,
                                  frontend.runDir() + "/Download/" + util::safeFileName(name, util::fileStemBytes) +
                                      outputExtension(request.video, request.audio));
}

// The closing text of a cut that made no whole clip: it ends on its reason, since the closing text
// would read as a success. verdict is nullopt when nothing was cut.
std::string failureText(bool sourceAllowed, bool stopped, const std::optional<download::Verdict>& verdict,
                        const std::string& kept) {
  if (!sourceAllowed) return refusedText;
  if (stopped) return kept.empty() ? std::string(stoppedText) + "没有生成文件" : stoppedText + std::string("已剪辑的部分留在：") + kept;
  if (!kept.empty()) return std::string(failedPrefix) + verdict->reason() + "，文件留在：" + kept;
  if (verdict && verdict->failure == download::Failure::DiskFull)
    return std::string(failedPrefix) + verdict->reason() + "，没有生成文件";
  return failedText;
}

// A whole clip with a name goes to the save folder (the request's, else the settings') under a free
// name; its path there, with the text that says where it is.
void saveNamedClip(const CutRequest& request, CutResult& result, util::Frontend& frontend, CutView& view) {
  const std::string name(util::trimmed(request.saveName));
  if (name.empty()) return;
  const std::string folder = request.saveDir ? *request.saveDir : frontend.settings().saveDir();
  const download::SaveResult saved =
      download::saveToFolder(result.path, folder,
                             util::safeFileName(name, util::fileStemBytes) + outputExtension(request.video, request.audio));
  result.path = saved.path;
  const std::string text = saved.inFolder ? savedText + saved.path : download::unwritableFolderText(saved);
  view.setCutInfo(text);
  frontend.setStatusText(text);
}

}  // namespace

CutResult runCut(const CutRequest& request, util::Frontend& frontend, CutView& view) {
  view.setCutInfo(preparingText);
  if (const std::optional<CutResult> refused = refusedRequest(request, frontend, view)) return *refused;
  const std::string& runDir = frontend.runDir();
  // A scrambled address comes back in clear; one with a wrong tag comes back empty and is refused.
  const std::optional<std::string> source =
      allowedSource(runDir, scrambleText(std::string(util::trimmed(request.source)), clip::Scramble::Reveal));
  const std::string output = runDir + "/Download/" + util::timeStampText() + "-" + util::randomDigits(6) +
                             outputExtension(request.video, request.audio);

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
    if (length && *start >= *length) verdict = download::Verdict::beyondInput();
  }
  // The user or a signal stopped the cut before its end: what it made is no fault of the source.
  bool stopped = frontend.stopAsked();
  if (source && !verdict && !stopped) {
    const std::optional<Cut> cut = cutSource(request, *source, output, start, frontend, view);
    if (!cut) return result;
    verdict = cut->verdict;
    stopped = cut->stopped;
    if (verdict->saved())
      result = {CutOutcome::Done, output};
    else
      result.path = keepUnwholeClip(request, *verdict, output, frontend);
  }

  std::string failure;
  if (result.outcome == CutOutcome::Done)
    saveNamedClip(request, result, frontend, view);
  else
    failure = failureText(source.has_value(), stopped, verdict, result.path);
  if (!failure.empty()) view.setCutInfo(failure);
  frontend.setStatusText(failure.empty() ? finishedText : failure);
  frontend.playNotice();
  view.resetBoxes();
  view.setCutEnabled(true);
  return result;
}

}  // namespace clip
