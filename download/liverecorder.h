#pragma once

#include <memory>
#include <string>

namespace util {
class Frontend;
}

namespace download {

// Records live streams with ffmpeg, one recording thread per task of lstLiveVideo, and stops them
// when the user asks (btnStopDownload).
class LiveRecorder {
public:
  explicit LiveRecorder(util::Frontend& frontend);
  // Ends every recording still running as the stop button would, with a bounded wait.
  ~LiveRecorder();
  LiveRecorder(const LiveRecorder&) = delete;
  LiveRecorder& operator=(const LiveRecorder&) = delete;

  // Starts recording the live task taskId, whose row the page analysis has added (stream address,
  // title, stream format). Returns at once; any thread.
  void startRecording(const std::string& taskId);
  // btnStopDownload with the task taskId selected (empty: no task selected). Interrupts ffmpeg
  // through Bin/Haltrec and waits (bounded) until it has closed its file before the file is moved;
  // the caller waits with it, so the window calls it through its session's stop thread.
  void stopRecording(const std::string& taskId);
  // Whether the recording of taskId has run its completion steps (however it ended); the frontend
  // hears of it through taskEnded.
  bool finished(const std::string& taskId) const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace download
