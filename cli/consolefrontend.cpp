#include "cli/consolefrontend.h"

#include <cstdio>
#include <filesystem>

#include "core/session.h"

namespace cli {

std::string currentRunDir() {
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

std::string oneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

ConsoleFrontend::ConsoleFrontend() : util::PlainFrontend(currentRunDir()) {
  onStatusText = [this](const std::string& text) { printLine("status " + oneLine(text)); };
  onMessage = [this](const Message& message) { printLine("message " + oneLine(message.text)); };
}

void ConsoleFrontend::show(core::Session& session) {
  session_ = &session;
  watch(util::ListKind::Goods);
  watch(util::ListKind::Replay);
  watch(util::ListKind::Live);
}

util::TaskList& ConsoleFrontend::taskList(util::ListKind kind) {
  if (session_) return session_->taskList(kind);
  return PlainFrontend::taskList(kind);
}

void ConsoleFrontend::printLine(const std::string& line) {
  std::lock_guard lock(printMutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ConsoleFrontend::watch(util::ListKind kind) {
  util::MemoryTaskList& list = session_->taskList(kind);
  const std::string name = util::listName(kind);
  // Each line is made from the notice, as the row stood right after its write.
  util::MemoryTaskList::Listener listener;
  listener.noted = [this, name](const util::MemoryTaskList::Notice& notice) {
    const std::string at = name + " " + std::to_string(notice.row);
    switch (notice.change) {
      case util::MemoryTaskList::Change::Inserted: {
        // The new row's cells follow its line at once, as one block, so that a script knows the
        // task (its title, product ID, task ID) before any later write.
        std::string block = "row " + at;
        for (int cell = 0; cell < util::TaskList::columnCount; ++cell)
          block += "\ncell " + at + " " + std::to_string(cell) + " " + oneLine(notice.cells[static_cast<std::size_t>(cell)]);
        printLine(block);
        break;
      }
      case util::MemoryTaskList::Change::Removed:
        printLine("removed " + at);
        break;
      case util::MemoryTaskList::Change::Changed:
        for (const int column : notice.columns)
          printLine("cell " + at + " " + std::to_string(column) + " " + oneLine(notice.cells[static_cast<std::size_t>(column)]));
        break;
    }
  };
  list.listen(std::move(listener));
}

}  // namespace cli
