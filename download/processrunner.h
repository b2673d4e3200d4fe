#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {
class Frontend;
}

namespace download {

// One piece of a child's output, as it arrived: it may hold several lines or part of one.
using OutputHandler = std::function<void(std::string_view piece)>;

// Runs argv (argv[0] a path, relative to the run directory) until it ends, handing each piece of its
// standard output and standard error to handler while it runs; the calling thread waits for it, so
// a window calls it from a thread of its own. With a frontend, the wait ends early when the program
// is closing (the child is left to run); once the frontend says a stop was asked, the child gets
// SIGINT (once) and is waited for as it ends. Returns the child's exit
// status, or nullopt when it could not be started (the handler is then never called) or was left.
// A probe that only reads what a tool made passes OnStop::RunToEnd: the stop leaves it alone, so
// that what a stopped task made is still judged.
enum class OnStop { Interrupt, RunToEnd };
std::optional<int> runCommand(const std::vector<std::string>& argv, const OutputHandler& handler = {},
                              util::Frontend* frontend = nullptr, OnStop onStop = OnStop::Interrupt);

// Moves source to destination, or to "STEM (N).EXT" with the first N from 1 whose name is free.
// Returns the path the file now has; empty when source does not exist; source itself when the move
// failed. Works across file systems (the save folder may be on another disk): the caller then waits
// for the copy.
std::string moveToFreeName(const std::string& source, const std::string& destination);

// Removes a file; a failure is ignored.
void deleteFile(const std::string& path);
// Renames a file or folder; false when it failed, and always false when newPath already exists.
bool renamePath(const std::string& oldPath, const std::string& newPath);

}  // namespace download
