#include "download/segmentedreplay.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "download/playlist.h"
#include "download/processrunner.h"
#include "download/replayqueue.h"
#include "util/fileutil.h"
#include "util/frontend.h"

namespace download {

namespace {

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out.good();
}

// The playlist is fetched beside the window's thread, which keeps running its events meanwhile.
Playlist fetchPlaylist(util::Frontend& frontend, const std::string& address) {
  std::future<Playlist> reading = std::async(std::launch::async, [address] { return readPlaylist(address); });
  while (reading.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) frontend.pumpEvents();
  return reading.get();
}

// A concat list line. The tools resolve it against the list's own folder, Download/.
std::string concatLine(const std::string& relative) { return "file '" + relative + "'\r\n"; }

// A segment's line in a concat list. The first segment fixes the streams of the joined file; each
// later one needs only a short probe, which saves ffmpeg reading every segment twice.
std::string segmentLine(const std::string& id, int segment, bool first) {
  return concatLine(id + "/" + std::to_string(segment) + ".ts") + (first ? "" : "option probesize 32768\r\n");
}

}  // namespace

ReplayOutcome downloadSegmented(util::Frontend& frontend, ReplayTask& task, const ReplayChoices& choices) {
  const std::string& id = task.id();
  const std::string download = frontend.runDir() + "/Download/";
  const Playlist playlist = fetchPlaylist(frontend, task.cell(util::column::stream));
  if (playlist.code != 0) {
    frontend.setStatusText("M3U8解析出错，错误代码:" + std::to_string(playlist.code));
    task.setCell(util::column::state, util::state::unreadable);
    return ReplayOutcome::Stopped;
  }
  const int total = static_cast<int>(playlist.segments.size());
  frontend.setStatusText("M3U8解析成功，分段总数:" + std::to_string(total));
  if (total == 0) {
    markReplayFailed(frontend, task);
    return ReplayOutcome::Failed;
  }

  std::string segmentList;
  std::string concatList;
  for (int i = 1; i <= total; ++i) {
    segmentList += playlist.segments[i - 1] + "\r\n dir=Download/" + id + "\r\n out=" + std::to_string(i) + ".ts\r\n";
    concatList += segmentLine(id, i, i == 1);
  }
  task.setCell(util::column::state, util::state::downloading);
  const std::string segmentListPath = download + id + "a.txt";
  const std::string concatListPath = download + id + "f.txt";
  if (!writeText(segmentListPath, segmentList) || !writeText(concatListPath, concatList)) {
    frontend.showMessage(util::Frontend::MessageKind::Warning, "写入错误", "写索引文件失败,请检查磁盘空间是否足够！");
    deleteFile(segmentListPath);
    deleteFile(concatListPath);
    // Back in the queue, so that the next press tries it again.
    task.setCell(util::column::state, ReplayQueue::waitingState);
    return ReplayOutcome::Stopped;
  }

  SegmentProgress progress(total);
  frontend.setStatusText("Quorvel正在拼命下载中...");
  runCommand({"Bin/aria2c", "-c", "--max-concurrent-downloads=" + std::to_string(choices.threadCount),
              "--input-file=Download/" + id + "a.txt"},
             [&](std::string_view piece) {
               const std::string text = progress.take(piece);
               if (!text.empty()) task.setCell(util::column::progress, text);
             },
             &frontend);
  // The program is closing and the tool goes on: its files stay where they are.
  if (frontend.closing()) return ReplayOutcome::Stopped;

  const auto showTime = [&task](std::string_view piece) {
    const std::string text = replayProgressText(piece);
    if (!text.empty()) task.setCell(util::column::progress, text);
  };
  const std::string output = "Download/" + id + ".mp4";
  task.setCell(util::column::state, util::state::joining);
  const std::vector<int>& parts = playlist.parts;
  if (parts.size() == 1) {
    runCommand({"Bin/ffmpeg", "-f", "concat", "-safe", "0", "-i", "Download/" + id + "f.txt", "-c", "copy", "-copyts",
                "-threads", "4", output},
               showTime, &frontend);
  } else {
    std::string allParts;
    for (std::size_t k = 1; k <= parts.size(); ++k) {
      const int first = k == 1 ? 0 : parts[k - 2];
      const int last = parts[k - 1];
      if (last <= first) continue;
      const std::string part = id + "-" + std::to_string(k);
      std::string partList;
      for (int i = first + 1; i <= last; ++i) partList += segmentLine(id, i, i == first + 1);
      writeText(download + part + ".txt", partList);
      runCommand({"Bin/ffmpeg", "-f", "concat", "-safe", "0", "-i", "Download/" + part + ".txt", "-c", "copy",
                  "-copyts", "-bsf:a", "aac_adtstoasc", "Download/" + part + ".mp4"},
                 showTime, &frontend);
      deleteFile(download + part + ".txt");
      // A part that could not be joined stays out of the whole, which would otherwise end there.
      if (util::pathExists(download + part + ".mp4")) allParts += concatLine(part + ".mp4");
      for (int i = first + 1; i <= last; ++i) deleteFile(download + id + "/" + std::to_string(i) + ".ts");
    }
    if (!allParts.empty()) {
      writeText(download + id + "-all.txt", allParts);
      runCommand({"Bin/ffmpeg", "-f", "concat", "-safe", "0", "-i", "Download/" + id + "-all.txt", "-c", "copy",
                  "-copyts", "-bsf:a", "aac_adtstoasc", output},
                 showTime, &frontend);
      deleteFile(download + id + "-all.txt");
    }
    for (std::size_t k = 1; k <= parts.size(); ++k) {
      const std::string part = download + id + "-" + std::to_string(k) + ".mp4";
      if (choices.saveParts && util::pathExists(part)) {
        util::ensureDirectory(choices.saveDir);
        moveToFreeName(part, choices.saveDir + "/" + task.fileTitle() + " - 分拆" + std::to_string(k) + ".mp4", &frontend);
      } else {
        deleteFile(part);
      }
    }
  }

  if (frontend.closing()) return ReplayOutcome::Stopped;

  frontend.setStatusText("下载完成，正在清理临时文件...");
  deleteFile(concatListPath);
  std::error_code ec;
  std::filesystem::remove_all(download + id, ec);
  deleteFile(segmentListPath);
  const std::string joined = download + id + ".mp4";
  if (!std::filesystem::is_regular_file(joined, ec) || std::filesystem::file_size(joined, ec) == 0) {
    deleteFile(joined);
    markReplayFailed(frontend, task);
    return ReplayOutcome::Failed;
  }
  util::ensureDirectory(choices.saveDir);
  task.savedPath = moveToFreeName(joined, choices.saveDir + "/" + task.fileTitle() + ".mp4", &frontend);
  task.setCell(util::column::format, ".mp4");
  frontend.setStatusText("下载完成，文件保存在：" + task.savedPath);
  task.setCell(util::column::state, util::state::done);
  frontend.playNotice();
  task.remove();
  return ReplayOutcome::Saved;
}

}  // namespace download
