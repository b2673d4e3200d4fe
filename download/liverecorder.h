#pragma once

#include <memory>

namespace util {
class Frontend;
}

namespace download {

// Records live streams with ffmpeg, one recording thread per task of lstLiveVideo, and stops them
// when the user asks (btnStopDownload).
class LiveRecorder {
public:
  explicit LiveRecorder(util::Frontend& frontend);
  // Ends every recording still running as the stop button would, with a bounded wait (no events
  // are run for the frontend meanwhile).
  ~LiveRecorder();
  LiveRecorder(const LiveRecorder&) = delete;
  LiveRecorder& operator=(const LiveRecorder&) = delete;

  // Starts recording the live task of row, whose cells the page analysis has filled (3 stream
  // address, 4 title, 7 stream type, 8 task ID). Returns at once; any thread.
  void startRecording(int row);
  // btnStopDownload with row selected (-1: no row selected). Called on the window's thread (or the
  // command line's main thread). Interrupts ffmpeg through Bin/Haltrec and waits (bounded) until it
  // has closed its file before the file is moved; the window stays usable while it waits.
  void stopRecording(int row);
  // Whether the recording of row has run its completion steps (however it ended).
  bool finished(int row) const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace download
