#include "util/plainfrontend.h"

#include "util/log.h"

namespace util {

PlainFrontend::PlainFrontend(std::string runDir) : runDir_(std::move(runDir)), settings_(runDir_) {
  settings_.load();
}

TaskList& PlainFrontend::taskList(ListKind kind) { return memoryList(kind); }

MemoryTaskList& PlainFrontend::memoryList(ListKind kind) { return lists_[static_cast<int>(kind)]; }

void PlainFrontend::setStatusText(const std::string& text) {
  log::statusText(text);
  {
    std::lock_guard lock(mutex_);
    statusTexts_.push_back(text);
  }
  if (onStatusText) onStatusText(text);
}

void PlainFrontend::playNotice() {
  std::lock_guard lock(mutex_);
  ++notices_;
}

void PlainFrontend::showMessage(MessageKind kind, const std::string& title, const std::string& text) {
  Message message{kind, title, text};
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  }
  if (onMessage) onMessage(message);
}

bool PlainFrontend::askQuestion(const std::string& title, const std::string& text) {
  showMessage(MessageKind::Information, title, text);
  return questionAnswer_;
}

void PlainFrontend::setCaptureBox(CaptureBox box, bool ticked) {
  std::lock_guard lock(mutex_);
  boxes_[static_cast<int>(box)] = ticked;
}

bool PlainFrontend::captureBox(CaptureBox box) const {
  std::lock_guard lock(mutex_);
  return boxes_[static_cast<int>(box)];
}

void PlainFrontend::taskEnded(ListKind list, const std::string& taskId, TaskState state) {
  log::taskEnded(*this, list, taskId, state);
  EndedTask ended{list, taskId, state};
  {
    std::lock_guard lock(mutex_);
    endedTasks_.push_back(ended);
  }
  if (onTaskEnded) onTaskEnded(ended);
}

std::string PlainFrontend::statusText() const {
  std::lock_guard lock(mutex_);
  return statusTexts_.empty() ? std::string() : statusTexts_.back();
}

std::vector<std::string> PlainFrontend::statusTexts() const {
  std::lock_guard lock(mutex_);
  return statusTexts_;
}

std::vector<PlainFrontend::Message> PlainFrontend::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<PlainFrontend::EndedTask> PlainFrontend::endedTasks() const {
  std::lock_guard lock(mutex_);
  return endedTasks_;
}

int PlainFrontend::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

}  // namespace util
