/*
 * Prepares the tool input for joining parts into one file, either by copy or by encoding anew. The
 * rows that streamParameters gets from ffprobe serve as text to compare and, for the first part,
 * as the source from which reencodeArguments takes its target size and sample rate. Nothing here
 * runs ffmpeg: the functions return list text or arguments.
 */
#include "download/partjoin.h"

#include <charconv>

#include "util/text.h"

namespace download {

namespace {

// A number as every tool reads it, whatever the locale.
std::string plainNumber(double value) {
  char text[64];
  // to_chars adds no terminating null, so the string is cut at end; 9.97 gives 9.970000.
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6).ptr;
  return std::string(text, end);
}

// The rows of a comma-separated text, each split at its commas.
std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string_view line : util::textLines(text)) {
    if (line.empty()) continue;
    std::vector<std::string>& cells = rows.emplace_back();
    // Empty cells are kept so that later columns hold their index: "a,,b" gives three cells. For
    // the last cell comma is npos, and substr clamps the huge count to what is left.
    for (std::size_t c = 0;;) {
      const std::size_t comma = line.find(',', c);
      cells.emplace_back(line.substr(c, comma - c));
      if (comma == std::string::npos) break;
      c = comma + 1;
    }
  }
  return rows;
}

}  // namespace

std::string streamParameters(const std::string& runDir, const std::string& file, util::Frontend& frontend) {
  std::string out;
  const auto status =
      runProbe(runDir, {"-show_entries", "stream=codec_type,codec_name,width,height,sample_rate,channels", "-of", "csv=p=0"},
               file, [&out](std::string_view piece) { out.append(piece); }, &frontend, OnStop::RunToEnd);
  // Output of a probe that failed midway is dropped, so partial rows never pass for a full answer.
  return status && *status == 0 ? out : std::string();
}

std::string concatEntry(const std::string& relative, double seconds) {
  std::string lines = "file '" + relative + "'\r\n";
  if (seconds > 0) lines += "duration " + plainNumber(seconds) + "\r\n";
  return lines;
}

std::vector<std::string> reencodeArguments(const std::vector<std::string>& inputs, const std::string& firstParameters,
                                           const MediaProbe& first, const std::string& output) {
  std::vector<std::string> argv;
  std::string graph;
  std::string size;
  std::string rate;
  // ffprobe's rows: codec name, kind, then width and height (video) or sample rate and channels.
  for (const std::vector<std::string>& row : csvRows(firstParameters)) {
    // Only the first video row counts: "h264,video,1280,720" gives 1280:720.
    if (row.size() >= 4 && row[1] == "video" && size.empty()) size = row[2] + ":" + row[3];
    if (row.size() >= 3 && row[1] == "audio" && rate.empty()) rate = row[2];
  }
  const bool video = first.video && !size.empty();
  const bool audio = first.audio && !rate.empty();
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    argv.insert(argv.end(), {"-i", inputs[j]});
    const std::string n = std::to_string(j);
    // The concat filter needs equal picture size and sample aspect ratio on all inputs; scale
    // alone can leave the ratios different.
    if (video) graph += "[" + n + ":v:0]scale=" + size + ",setsar=1[v" + n + "];";
    if (audio) graph += "[" + n + ":a:0]aresample=" + rate + "[a" + n + "];";
  }
  // concat takes its pads grouped by input, so two inputs with both kinds give [v0][a0][v1][a1].
  for (std::size_t j = 0; j < inputs.size(); ++j)
    graph += (video ? "[v" + std::to_string(j) + "]" : "") + (audio ? "[a" + std::to_string(j) + "]" : "");
  graph += "concat=n=" + std::to_string(inputs.size()) + ":v=" + (video ? "1" : "0") + ":a=" + (audio ? "1" : "0") +
           (video ? "[v]" : "") + (audio ? "[a]" : "");
  argv.insert(argv.end(), {"-filter_complex", graph});
  if (video) argv.insert(argv.end(), {"-map", "[v]", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20"});
  if (audio) argv.insert(argv.end(), {"-map", "[a]", "-c:a", "aac", "-b:a", "160k"});
  argv.push_back(output);
  return argv;
}

}  // namespace download
