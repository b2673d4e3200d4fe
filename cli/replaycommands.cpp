#include <iostream>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/consolefrontend.h"
#include "cli/stopsignals.h"
#include "core/session.h"
#include "download/leftovers.h"
#include "download/playlist.h"
#include "download/replayqueue.h"
#include "util/fileutil.h"
#include "util/settings.h"
#include "util/tasklist.h"
#include "util/timeutil.h"

namespace cli {

namespace {

// Bytes as lower-case hex digits.
std::string hexText(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

constexpr const char* replayUsage = "replay [--repair] [--save-parts] [--threads N] [--save-dir DIR] URL TITLE";

}  // namespace

int runPlaylistCommand(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("URL", "missing", "playlist URL");
  if (args.size() > 1) return usageError(args[1], "unexpected argument", "playlist URL");
  const download::WebPlaylist read = download::readWebPlaylist(args[0]);
  const download::Playlist& playlist = read.playlist;
  std::cout << "code " << playlist.code << "\n" << std::flush;
  if (playlist.code != 0) return failed(args[0] + ": " + read.problem);
  // Before each segment the key, init section and range that apply from there on.
  for (std::size_t i = 0; i < playlist.segments.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    if (playlist.keyTagBefore[i]) {
      const download::PlaylistKey& key = playlist.keys[playlist.keyOf[i]];
      std::cout << "key " << n << " " << key.address << " " << (key.iv.empty() ? "seq" : hexText(key.iv)) << "\n";
    }
    if (playlist.mapTagBefore[i]) std::cout << "map " << n << " " << playlist.maps[playlist.mapOf[i]].address << "\n";
    if (const auto& range = playlist.ranges[i])
      std::cout << "range " << n << " " << range->length << "@" << range->offset << "\n";
    std::cout << "seg " << playlist.segments[i] << "\n";
  }
  std::string parts;
  for (const int part : playlist.parts) parts += (parts.empty() ? "" : ",") + std::to_string(part);
  std::cout << "parts " << parts << "\n";
  return 0;
}

namespace {

// The replay command's flags into overrides and its URL and TITLE into positional; the exit code of
// a usage error when they are not usable.
std::optional<int> readReplayArgs(const std::vector<std::string>& args, download::ReplayQueue::Overrides& overrides,
                                  std::vector<std::string>& positional) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--repair") {
      overrides.defaultMode = false;
    } else if (args[i] == "--save-parts") {
      overrides.saveParts = true;
    } else if ((args[i] == "--threads" || args[i] == "--save-dir") && !hasValue) {
      return usageError(args[i] + (args[i] == "--threads" ? " N" : " DIR"), "the value is missing", replayUsage);
    } else if (args[i] == "--threads") {
      const int threads = util::Settings::parseInteger(args[++i]);
      if (std::to_string(threads) != args[i] || threads < util::Settings::threadCountLowest ||
          threads > util::Settings::threadCountHighest)
        return usageError("--threads " + args[i],
                          "not a number from " + std::to_string(util::Settings::threadCountLowest) + " to " +
                              std::to_string(util::Settings::threadCountHighest),
                          replayUsage);
      overrides.threadCount = threads;
    } else if (args[i] == "--save-dir") {
      overrides.saveDir = callerPath(args[++i]);
    } else if (args[i].rfind("--", 0) == 0) {
      return usageError(args[i], "unknown option", replayUsage);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() < 2) return usageError(positional.empty() ? "URL" : "TITLE", "missing", replayUsage);
  if (positional.size() > 2) return usageError(positional[2], "unexpected argument", replayUsage);
  return std::nullopt;
}

}  // namespace

int runReplayCommand(const std::vector<std::string>& args) {
  download::ReplayQueue::Overrides overrides;
  std::vector<std::string> positional;
  if (const std::optional<int> refused = readReplayArgs(args, overrides, positional)) return *refused;
  if (!runDirReady({util::Tool::Aria2c, util::Tool::Ffmpeg})) return 1;
  // Flags left out leave the choice to Bin/setting.ini, as in the window.
  ConsoleFrontend frontend;
  // A stop asked for interrupts the download's tools as Ctrl+C would; the queue then judges what
  // arrived and keeps it.
  StopSignals signals([&frontend] { frontend.askStop(); });
  core::Session session(frontend);
  frontend.show(session);
  session.recover();
  const std::string& url = positional[0];
  const std::string& title = positional[1];

  // The row as the replay window adds it, with the task's folder under Download/: that of an
  // earlier try of the same stream that failed, so that what it kept is taken up.
  const std::string id = download::replayTaskIdFor(frontend.runDir(), url);
  util::ensureDirectory(frontend.runDir() + "/Download/" + id);
  frontend.taskList(util::ListKind::Replay).add(util::replayTask("", url, title, id));

  download::ReplayQueue& queue = session.replayQueue();
  queue.setOverrides(overrides);
  std::string saved;
  bool judgedSaved = false;
  queue.onFinished = [&](const download::ReplayQueue::Finished& finished) {
    saved = finished.savedPath;
    judgedSaved = finished.outcome == download::ReplayOutcome::Saved;
  };
  queue.start();
  if (!judgedSaved || saved.empty()) {
    const std::string status = frontend.statusText();
    return failed(status.empty() ? "the replay was not saved: " + title : status);
  }
  frontend.printLine("saved " + saved);
  return 0;
}

}  // namespace cli
