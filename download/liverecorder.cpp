#include "download/liverecorder.h"

#include "util/frontend.h"

namespace download {

struct LiveRecorder::State {
  explicit State(util::Frontend& f) : frontend(f) {}
  util::Frontend& frontend;
};

LiveRecorder::LiveRecorder(util::Frontend& frontend) : state_(std::make_unique<State>(frontend)) {}

LiveRecorder::~LiveRecorder() = default;

void LiveRecorder::startRecording(int) {}

void LiveRecorder::stopRecording(int) {}

bool LiveRecorder::finished(int) const { return true; }

}  // namespace download
