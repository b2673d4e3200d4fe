#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/frontend.h"
#include "util/memorytasklist.h"
#include "util/settings.h"

namespace util {

// A frontend without a window, for fetchora-cli and the tests: the lists live in memory, the status
// texts and messages are kept, questions are answered by a setting, and the chime is silent.
class PlainFrontend : public Frontend {
public:
  struct Message {
    MessageKind kind;
    std::string title;
    std::string text;
  };
  struct EndedTask {
    ListKind list;
    std::string taskId;
    TaskState state;
  };

  // Loads Bin/setting.ini of runDir.
  explicit PlainFrontend(std::string runDir);

  const std::string& runDir() const override { return runDir_; }
  Settings& settings() override { return settings_; }
  TaskList& taskList(ListKind kind) override;
  MemoryTaskList& memoryList(ListKind kind);

  void setStatusText(const std::string& text) override;
  void playNotice() override;
  void showMessage(MessageKind kind, const std::string& title, const std::string& text) override;
  bool askQuestion(const std::string& title, const std::string& text) override;
  void setCaptureBox(CaptureBox box, bool ticked) override;
  bool captureBox(CaptureBox box) const override;
  void taskEnded(ListKind list, const std::string& taskId, TaskState state) override;
  bool closing() const override { return closing_.load(); }
  void setClosing(bool closing) { closing_ = closing; }
  bool stopAsked() const override { return stopAsked_.load(); }
  void askStop() { stopAsked_ = true; }

  void setQuestionAnswer(bool answer) { questionAnswer_ = answer; }
  std::string statusText() const;
  std::vector<std::string> statusTexts() const;
  std::vector<Message> messages() const;
  int notices() const;
  std::vector<EndedTask> endedTasks() const;

  // Called after each status text, notice or message (on the writing thread), for printing.
  std::function<void(const std::string& text)> onStatusText;
  std::function<void(const Message& message)> onMessage;
  // Called after each ended task, on the thread that ended it.
  std::function<void(const EndedTask& ended)> onTaskEnded;

private:
  std::string runDir_;
  Settings settings_;
  MemoryTaskList lists_[3];
  mutable std::mutex mutex_;
  std::vector<std::string> statusTexts_;
  std::vector<Message> messages_;
  std::vector<EndedTask> endedTasks_;
  int notices_ = 0;
  bool boxes_[2] = {false, false};
  bool questionAnswer_ = true;
  std::atomic<bool> closing_{false};
  std::atomic<bool> stopAsked_{false};
};

}  // namespace util
