#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "util/taskrecord.h"

namespace util {
class Frontend;
enum class ListKind;
}  // namespace util

// The program's log, Bin/fetchora.log in the run directory, that the window and fetchora-cli both
// append to: tasks started and ended, tool runs, engine failures, fetchora-cli's failures and the
// exceptions caught at a thread's top. One line an event:
//   2027-01-03T05:13:02.123Z fetchora[1234] KIND: TEXT
// with line breaks inside TEXT written as "\n". Every call is safe from any thread, never throws,
// and costs one append under a mutex (nothing at all before open()).
namespace util::log {

// Past this size the log becomes fetchora.log.1 (the one before is dropped) and a new one starts.
inline constexpr std::uint64_t rotateBytes = std::uint64_t{5} << 20;

// runDir + "/Bin/fetchora.log".
std::string pathIn(const std::string& runDir);
// Appends to the log of runDir from now on (the one open before is closed), the file made at the
// first line; false when runDir has no writable Bin/, and nothing is written then. Lines written
// before any log was open are kept (the first 64) and go into this one first.
bool open(const std::string& runDir) noexcept;
void close() noexcept;
// Whether a log is open.
bool isOpen() noexcept;
// A line (stamped now) written only before this program's first other line, if one comes: a run
// that logs nothing else leaves no trace.
void setPreamble(std::string_view kind, std::string_view text) noexcept;
// Each line is also written to standard error (fetchora-cli --verbose).
void setEcho(bool on) noexcept;

// One line of kind ("task", "tool", "engine", "cli", "exception"...).
void write(std::string_view kind, std::string_view text) noexcept;
// The same, never echoed: for what is on standard error already.
void writeQuiet(std::string_view kind, std::string_view text) noexcept;

// A text with the values of Cookie, Set-Cookie, Authorization and Proxy-Authorization header lines
// and the password of a URL's user part replaced by "***".
std::string maskSecrets(std::string_view text);
// argv as one line for the log, each argument quoted where it needs it, with secrets masked: the
// value after ffmpeg's -cookies, aria2c's password options, and header lines anywhere.
std::string commandLine(const std::vector<std::string>& argv);

// A tool run: its start (pid and command line), its end (exit status, 128 + N for signal N) and a
// start that failed (errno).
void toolStarted(pid_t pid, const std::vector<std::string>& argv) noexcept;
void toolEnded(pid_t pid, int status) noexcept;
void toolNotStarted(const std::vector<std::string>& argv, int error) noexcept;

// A connection of the engine that ended in a fault: what failed ("handshake", "read request") and
// the error's text. At most failureBurst lines in each failureWindow; how many were left out is
// said with the next line written.
inline constexpr int failureBurst = 10;
inline constexpr int failureWindowSeconds = 10;
void engineFailure(std::string_view what, std::string_view message) noexcept;

// Inside a catch block at the top of a thread (or of a step that must not fail): where it was
// caught and the exception's what().
void caught(std::string_view where) noexcept;

// A task was recorded as running (kind "product", "live", "replay", "clip").
void taskStarted(std::string_view kind, std::string_view taskId, std::string_view title) noexcept;
// The last status text this thread wrote: it is the reason the next task end on this thread gives.
void statusText(std::string_view text) noexcept;
// A task has ended in state: its list, title, saved path and the reason (the status text this
// thread wrote last, which the end of each task writes just before).
void taskEnded(Frontend& frontend, ListKind list, const std::string& taskId, TaskState state) noexcept;

}  // namespace util::log
