#pragma once

#include <string>

#include "util/tasklist.h"
#include "util/taskrecord.h"

namespace util {

class Settings;

// The two capture check boxes: chkGoodsFiddler and chkLiveFiddler.
enum class CaptureBox { Goods, Live };

// The names the command line prints the three task lists under.
const char* listName(ListKind kind);  // "goods", "replay", "live"

// What the window gives the core: the task lists it shows (its session's), its status bar, chime,
// message boxes and the two capture boxes. The window implements it; fetchora-cli and the tests use
// plain ones. Unless said otherwise, every call is safe from any thread. The core never runs a
// frontend's event loop: work that waits runs on a thread of its own and reports through these calls.
class Frontend {
public:
  enum class MessageKind { Information, Warning, Error };

  virtual ~Frontend() = default;

  // The run directory's full path, without a trailing "/"; also the working directory.
  virtual const std::string& runDir() const = 0;
  virtual Settings& settings() = 0;
  virtual TaskList& taskList(ListKind kind) = 0;

  // The last text written wins.
  virtual void setStatusText(const std::string& text) = 0;
  // Plays the chime once when the setting allows it; never waits for the sound.
  virtual void playNotice() = 0;
  // A message box with an OK button; returns when it has been answered, or as soon as the program
  // is closing.
  virtual void showMessage(MessageKind kind, const std::string& title, const std::string& text) = 0;
  // A question with OK and Cancel; true for OK, false when the program closes before an answer.
  virtual bool askQuestion(const std::string& title, const std::string& text) = 0;
  // Ticks or unticks a capture box as the program's own action: no click handler runs for it.
  virtual void setCaptureBox(CaptureBox box, bool ticked) = 0;
  // Whether the box is ticked now, by the user or by the program.
  virtual bool captureBox(CaptureBox box) const = 0;

  // A task has ended: its row shows the state it ended in and its files are where they stay. Once
  // per task and run, on the thread that ran it; a program closing ends no task.
  virtual void taskEnded(ListKind /*list*/, const std::string& /*taskId*/, TaskState /*state*/) {}

  // True once the program is closing: waits for children end early, leaving the children to run,
  // and no further work starts.
  virtual bool closing() const { return false; }
  // True once the user has asked the running task to stop where it stands (fetchora-cli's Ctrl+C or
  // SIGTERM during a product batch): the tool that runCommand waits for is interrupted, as a Ctrl+C
  // in its terminal would, and the task goes on to judge what arrived.
  virtual bool stopAsked() const { return false; }
};

}  // namespace util
