#pragma once

#include <optional>
#include <string>
#include <string_view>

// What ffmpeg's progress reports ("frame=... time=00:41:07.52 bitrate=...") say about the time
// already processed. Every caller that shows ffmpeg's progress reads it here.
namespace download {

// The time of the first report in line, without blanks; empty when line reports none.
std::string reportedTime(std::string_view line);

// The time that one piece of ffmpeg's output shows: empty for a lone "\r", a blank piece or one
// without a report. A piece that spans a "\r\n" tells its progress on the line after it.
std::string progressTime(std::string_view piece);

// The time of the last report in piece (a piece may hold several when the stream comes in
// bursts); empty when it holds none.
std::string lastReportedTime(std::string_view piece);

// The seconds of a time as ffmpeg prints it ("HH:MM:SS.ss"); nullopt for anything else.
std::optional<double> clockSeconds(const std::string& text);
// Seconds as ffmpeg prints a time.
std::string clockText(double seconds);

}  // namespace download
