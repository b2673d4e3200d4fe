#pragma once

#include <mutex>
#include <string>

#include "util/plainfrontend.h"

namespace core {
class Session;
}

namespace cli {

// The command line's frontend: every status text, message, cell write, added and removed row is
// printed as one line and flushed at once, so that scripts can follow a task while it runs:
//   status TEXT | message TEXT | cell LIST ROW COL TEXT | row LIST ROW | removed LIST ROW
// An added row's line is followed at once by its ten cells, in column order, as cell lines.
// Line breaks inside a text are printed as "\n" so that each event stays one line.
class ConsoleFrontend : public util::PlainFrontend {
public:
  // The run directory is the working directory.
  ConsoleFrontend();

  // The session's task lists become the ones this frontend hands the core and prints. Once, right
  // after the session is made and before it runs anything.
  void show(core::Session& session);
  util::TaskList& taskList(util::ListKind kind) override;

  // Prints one line as it stands (with the same locking and flushing as the events).
  void printLine(const std::string& line);

private:
  void watch(util::ListKind kind);
  core::Session* session_ = nullptr;
  std::mutex printMutex_;
};

// The working directory's full path: the run directory of every command.
std::string currentRunDir();
// A text on one line: CR and LF become the two characters "\r" and "\n".
std::string oneLine(const std::string& text);

}  // namespace cli
