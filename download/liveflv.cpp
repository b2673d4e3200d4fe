#include "download/liveflv.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include "download/childprocess.h"
#include "download/ffmpegprogress.h"
#include "download/flvtags.h"
#include "download/liveffmpeg.h"
#include "download/liveprogress.h"
#include "download/processrunner.h"
#include "util/fileutil.h"
#include "util/text.h"

namespace download {

namespace {

using Clock = std::chrono::steady_clock;

// How a part's ffmpeg is brought to its end: the end of its input first, then an interrupt, a
// second one, SIGKILL, and giving up on it.
constexpr auto firstInterrupt = std::chrono::seconds(3);
constexpr auto secondInterrupt = std::chrono::seconds(6);
constexpr auto killAfter = std::chrono::seconds(13);
constexpr auto giveUpAfter = std::chrono::seconds(16);
// Bytes read ahead of ffmpeg: more than this waiting and the connection is not read on.
constexpr std::size_t readAhead = 8u << 20;
// A part's ffmpeg starts once each stream it is to hold has shown its codec, or once this much of
// the stream's time (or of the clock) has come without it.
constexpr std::uint32_t startSpanMilliseconds = 1000;
constexpr auto startWait = std::chrono::seconds(2);
// A connection that starts earlier in the stream than the newest time recorded skips the seconds
// recorded already, when it starts within this much of them (else its clock is another).
constexpr std::uint32_t overlapMilliseconds = 30000;
// A stream's time going back by more than this is a timeline of its own, not a glitch.
constexpr std::uint32_t timelineRestart = 1000;

// ffmpeg reads the stream from its standard input.
const std::string pipedInput = "pipe:0";

struct CurlEasy {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMulti {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};

// What the transfer has brought so far.
struct Answer {
  CURL* handle = nullptr;
  FlvReader reader;
  long status = 0;
  bool refused = false;  // an answer that is not the stream: its status ends the transfer
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  Answer& answer = *static_cast<Answer*>(user);
  if (answer.status == 0) curl_easy_getinfo(answer.handle, CURLINFO_RESPONSE_CODE, &answer.status);
  if (answer.status < 200 || answer.status >= 300) {
    answer.refused = true;
    return 0;
  }
  answer.reader.feed(std::string_view(data, size * count));
  return size * count;
}

bool configure(CURL* handle, const std::string& address, int seconds, Answer& answer) {
  const char* certFile = std::getenv("SSL_CERT_FILE");
  const char* certDir = std::getenv("SSL_CERT_DIR");
  bool ok = curl_easy_setopt(handle, CURLOPT_URL, address.c_str()) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            // Direct, as every request of the program: the environment's proxy variables never apply.
            curl_easy_setopt(handle, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, seconds * 1000L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds)) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody) == CURLE_OK &&
            curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer) == CURLE_OK;
  if (ok && certFile && *certFile) ok = curl_easy_setopt(handle, CURLOPT_CAINFO, certFile) == CURLE_OK;
  if (ok && certDir && *certDir) ok = curl_easy_setopt(handle, CURLOPT_CAPATH, certDir) == CURLE_OK;
  return ok;
}

// A write to a pipe whose reader has gone must not end the program: SIGPIPE is held on this
// thread, and one that came is taken off again.
class HeldSigpipe {
public:
  HeldSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
  }
  ~HeldSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  HeldSigpipe(const HeldSigpipe&) = delete;
  HeldSigpipe& operator=(const HeldSigpipe&) = delete;

private:
  sigset_t previous_;
};

std::string signature(const FlvParameters& p) {
  return std::to_string(p.videoCodec) + ":" + std::to_string(p.videoConfig.size()) + ":" + p.videoConfig + "/" +
         std::to_string(p.audioFormat) + ":" + std::to_string(p.audioFlags) + ":" + p.audioConfig;
}

// One part: its ffmpeg and what is on the way to it.
class PartWriter {
public:
  PartWriter(Recording& recording, double earlier) : recording_(recording), progress_(recording, earlier) {}

  bool running() const { return child_ != nullptr; }
  bool hasMedia() const { return audio_ || video_; }
  double seconds() const { return seconds_; }
  std::size_t waiting() const { return out_.size() - written_; }
  bool diskFull() const { return tool_.reportedDiskFull(); }

  // The tags held before ffmpeg starts.
  void hold(FlvTag tag) {
    if (tag.type == FlvTag::audio && !tag.configuration()) audio_ = true;
    if (tag.type == FlvTag::video && !tag.configuration()) video_ = true;
    if (!firstTag_) firstTag_ = Clock::now();
    if (!tag.configuration() && tag.type != FlvTag::script) {
      if (!firstMedia_) firstMedia_ = tag.milliseconds;
      lastMedia_ = tag.milliseconds;
    }
    if (child_) {
      out_ += tag.bytes;
    } else {
      held_.push_back(std::move(tag));
    }
  }

  // Whether ffmpeg is due: every stream expected has shown its codec, or the wait is over.
  bool due(bool expectAudio, bool expectVideo) const {
    if (!hasMedia()) return false;
    if ((!expectAudio || audio_) && (!expectVideo || video_)) return true;
    return lastMedia_ - *firstMedia_ >= startSpanMilliseconds || Clock::now() - *firstTag_ >= startWait;
  }

  // Starts ffmpeg on the tags held, headed by a file header for the streams they hold and the
  // configurations given (those of streams the held tags lack one of).
  bool start(const std::string& path, const FlvParameters& parameters, const std::vector<FlvTag>& configurations) {
    path_ = path;
    parameters_ = parameters;
    ChildProcess::Options options;
    options.ownProcessGroup = true;
    options.endSignal = SIGINT;  // so that a recording outliving the program is closed, not cut
    options.inputPipe = true;
    auto child = std::make_unique<ChildProcess>();
    recording_.ffmpegGone.store(false);
    const LiveForm form = parameters.fitMp4() ? LiveForm::FragmentCopy : LiveForm::FragmentEncode;
    if (!child->start(liveFfmpegArguments(form, pipedInput, path, 0), options)) {
      recording_.ffmpegGone.store(true);
      return false;
    }
    child_ = std::move(child);
    recording_.task.setProcessId(child_->pid());
    out_ = flvHeader(audio_, video_);
    for (const FlvTag& configuration : configurations) {
      const int type = configuration.type;
      const bool wanted = (type == FlvTag::audio && audio_) || (type == FlvTag::video && video_);
      const bool present = std::any_of(held_.begin(), held_.end(), [type](const FlvTag& tag) {
        return tag.type == type && tag.configuration();
      });
      if (wanted && !present) out_ += configuration.restamped(firstMedia_.value_or(0)).bytes;
    }
    for (const FlvTag& tag : held_) out_ += tag.bytes;
    held_.clear();
    return true;
  }

  // Writes what it can; reads ffmpeg's output. False once ffmpeg has gone.
  bool pump(const std::stop_token& stop) {
    if (!child_) return true;
    while (written_ < out_.size() && child_->input() >= 0) {
      const ssize_t n = ::write(child_->input(), out_.data() + written_, out_.size() - written_);
      if (n > 0) {
        written_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EPIPE) child_->closeInput();
      break;
    }
    if (written_ > (1u << 20)) {
      out_.erase(0, written_);
      written_ = 0;
    }
    readOutput(stop);
    return !child_->exited();
  }

  // Ends the part: the rest of its input (unless stopping), the end of it, and ffmpeg's exit;
  // the part then joins the recording. False when ffmpeg was left running.
  bool finish(const std::stop_token& stop, bool flush) {
    if (!child_) return true;
    const auto flushDue = Clock::now() + std::chrono::seconds(2);
    while (flush && waiting() > 0 && child_->input() >= 0 && Clock::now() < flushDue && pump(stop))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    child_->closeInput();
    const auto since = Clock::now();
    int interrupts = 0;
    bool killed = false;
    while (!child_->exited()) {
      readOutput(stop, std::chrono::milliseconds(50));
      const auto spent = Clock::now() - since;
      // The stop tool may have sent the first interrupt already.
      if (interrupts == 0 && spent > firstInterrupt) {
        if (recording_.haltedGroup.load() != child_->pid()) ::kill(-child_->pid(), SIGINT);
        interrupts = 1;
      } else if (interrupts == 1 && spent > secondInterrupt) {
        ::kill(-child_->pid(), SIGINT);
        interrupts = 2;
      } else if (!killed && spent > killAfter) {
        ::kill(-child_->pid(), SIGKILL);
        killed = true;
      } else if (spent > giveUpAfter) {
        return false;  // not even SIGKILL ended it; it is reaped whenever it goes
      }
    }
    std::string rest;
    while (child_->read(rest, std::chrono::milliseconds(0)) == ChildProcess::Read::Output) {
    }
    readText(rest, stop);
    if (interrupts > 0 || recording_.haltedGroup.load() == child_->pid()) tool_.setInterrupted();
    tool_.setExit(child_->exitCode());
    Part part;
    part.path = path_;
    part.tool = tool_;
    part.wanted.audio = audio_;
    part.wanted.video = video_;
    // A live's own gaps (a server that skipped, a reconnect) are no fault of the file.
    part.wanted.holesExpected = true;
    part.parameters = signature(parameters_);
    part.seconds = seconds_;
    recording_.addPart(std::move(part));
    child_.reset();
    recording_.ffmpegGone.store(true);
    return true;
  }

  const std::string& path() const { return path_; }
  // The stop tool has interrupted this part's ffmpeg.
  bool halted() const { return child_ && recording_.haltedGroup.load() == child_->pid(); }

private:
  void readOutput(const std::stop_token& stop, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    std::string piece;
    if (child_->read(piece, wait) == ChildProcess::Read::Output) readText(piece, stop);
  }
  void readText(const std::string& piece, const std::stop_token& stop) {
    if (piece.empty()) return;
    tool_.feed(piece);
    const std::string time = lastReportedTime(piece);
    const auto seconds = clockSeconds(time);
    if (seconds && *seconds > 0) seconds_ = *seconds;
    progress_.show(piece, time, seconds, stop);
  }

  Recording& recording_;
  LiveProgress progress_;
  std::unique_ptr<ChildProcess> child_;
  std::vector<FlvTag> held_;
  std::string out_;
  std::size_t written_ = 0;
  ToolEnd tool_{"ffmpeg"};
  std::string path_;
  FlvParameters parameters_;
  bool audio_ = false;
  bool video_ = false;
  std::optional<Clock::time_point> firstTag_;
  std::optional<std::uint32_t> firstMedia_;
  std::uint32_t lastMedia_ = 0;
  double seconds_ = 0;
};

// One connection of an FLV live, from its request to the end of its last part: the transfer, each
// tag's way to the part being written, and the checks that end the connection.
class FlvConnectionRecorder {
public:
  FlvConnectionRecorder(const FlvConnection& connection, Recording& recording, std::stop_token stop)
      : connection_(connection), recording_(recording), stop_(std::move(stop)),
        stall_(std::chrono::seconds(connection.stallSeconds)), earlier_(connection.earlier),
        skipDecided_(!connection.after) {}

  FlvConnectionEnd run();

private:
  // What became of one tag.
  enum class Take { Passed, Dropped, Leave };

  // The request on its way; false when it could not be made.
  bool open();
  // Reads on, unless ffmpeg has readAhead bytes waiting already.
  void transfer();
  Take take(FlvTag tag);
  // Whether a media tag goes on to the file: not one the connection before recorded already, not
  // one whose time does not advance, nor a picture that waits for a key frame. restarted: its
  // stream's time went back by more than a moment.
  bool passes(const FlvTag& tag, bool& restarted);
  // Ends the part being written and begins the next one with what the last part held of the stream
  // that did not change; false when its ffmpeg was left running.
  bool nextPart(const FlvTag& changing);
  // After the tags that came: starts and feeds the part's ffmpeg and tells whether the connection
  // goes on (false: end_ says why not).
  bool keepGoing();
  // How the answer ended, once the transfer is done.
  void answerEnded();
  // What came before the end is recorded, unless the user ended it before any of it was.
  void finishLastPart();

  const FlvConnection& connection_;
  Recording& recording_;
  const std::stop_token stop_;
  FlvConnectionEnd end_;
  std::unique_ptr<CURL, CurlEasy> easy_;
  std::unique_ptr<CURLM, CurlMulti> multi_;
  Answer answer_;
  const Clock::time_point begun_ = Clock::now();
  const Clock::duration stall_;
  double earlier_;
  std::unique_ptr<PartWriter> part_;
  FlvParameters parameters_;            // of the part being written
  FlvParameters previous_;              // of the part before, within this connection
  std::vector<FlvTag> configurations_;  // the newest configuration tag of each stream
  bool expectAudio_ = false;
  bool expectVideo_ = false;
  bool firstPart_ = true;
  bool skipping_ = false;  // before the first tag after what was recorded already
  bool skipDecided_;
  std::optional<std::uint32_t> newest_;     // the time stamp of the last media passed on
  std::optional<std::uint32_t> lastAudio_;  // each stream's newest time stamp passed on
  std::optional<std::uint32_t> lastVideo_;
  bool waitForKey_ = false;
  Clock::time_point newestAt_ = begun_;
  bool transferDone_ = false;
  CURLcode result_ = CURLE_OK;
};

bool FlvConnectionRecorder::open() {
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  easy_.reset(curlReady ? curl_easy_init() : nullptr);
  multi_.reset(curlReady ? curl_multi_init() : nullptr);
  answer_.handle = easy_.get();
  return easy_ && multi_ && configure(easy_.get(), connection_.address, connection_.stallSeconds, answer_) &&
         curl_multi_add_handle(multi_.get(), easy_.get()) == CURLM_OK;
}

void FlvConnectionRecorder::transfer() {
  if (transferDone_ || part_->waiting() >= readAhead) return;
  int running = 0;
  curl_multi_perform(multi_.get(), &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    transferDone_ = true;
    result_ = message->data.result;
  }
}

bool FlvConnectionRecorder::passes(const FlvTag& tag, bool& restarted) {
  if (tag.configuration()) {
    std::erase_if(configurations_, [&tag](const FlvTag& kept) { return kept.type == tag.type; });
    configurations_.push_back(tag);
    return true;
  }
  if (!skipDecided_) {
    skipDecided_ = true;
    skipping_ = tag.milliseconds <= *connection_.after && *connection_.after - tag.milliseconds <= overlapMilliseconds;
  }
  const bool video = tag.type == FlvTag::video;
  if (skipping_) {
    const bool pictures = expectVideo_ || parameters_.videoCodec >= 0 || video;
    const bool fresh = tag.milliseconds > *connection_.after;
    if (!fresh || (pictures && !tag.keyFrame())) return false;
    skipping_ = false;
  }
  // A stream whose time goes back by more than a moment has begun a timeline of its own (a
  // server's encoder restarted): the file, which cannot go back, ends there.
  const std::optional<std::uint32_t>& last = video ? lastVideo_ : lastAudio_;
  restarted = last && tag.milliseconds + timelineRestart < *last;
  // Time that does not advance is no media (and would give the file a decoding time twice);
  // pictures after one that went wait for the next key frame.
  if (!restarted && last && tag.milliseconds <= *last) {
    waitForKey_ = waitForKey_ || video;
    return false;
  }
  if (video && waitForKey_ && !tag.keyFrame()) return false;
  if (video) waitForKey_ = false;
  return true;
}

FlvConnectionRecorder::Take FlvConnectionRecorder::take(FlvTag tag) {
  const bool media = (tag.type == FlvTag::audio || tag.type == FlvTag::video) && !tag.body().empty();
  if (tag.type == FlvTag::script) {
    // The stream's description belongs to the stream as it began.
    if (firstPart_ && !part_->hasMedia()) part_->hold(std::move(tag));
    return Take::Dropped;
  }
  bool restarted = false;
  if (!media || !passes(tag, restarted)) return Take::Dropped;
  // A part without media yet just takes the new parameters in.
  if ((restarted || parameters_.changedBy(tag, part_->hasMedia())) && part_->hasMedia()) {
    if (!part_->running() && !part_->start(connection_.nextPart(), parameters_, configurations_)) {
      end_.ffmpegFailed = true;
      return Take::Leave;
    }
    if (!nextPart(tag)) {
      end_.leftRunning = true;
      return Take::Leave;
    }
    // The next part's file has a timeline of its own.
    lastAudio_ = lastVideo_ = std::nullopt;
  }
  if (!tag.configuration()) (tag.type == FlvTag::video ? lastVideo_ : lastAudio_) = tag.milliseconds;
  parameters_.take(tag);
  if (!tag.configuration()) {
    end_.media = true;
    newest_ = tag.milliseconds;
    newestAt_ = Clock::now();
    if (!stop_.stop_requested() && recording_.task.state() == util::TaskState::Reconnecting)
      recording_.task.setState(util::TaskState::Downloading);
  }
  part_->hold(std::move(tag));
  return Take::Passed;
}

bool FlvConnectionRecorder::nextPart(const FlvTag& changing) {
  const bool ended = part_->finish(stop_, true);
  earlier_ += part_->seconds();
  end_.seconds += part_->seconds();
  if (!ended) return false;
  previous_ = parameters_;
  parameters_ = FlvParameters{};
  if (changing.type == FlvTag::video) {
    parameters_.audioFormat = previous_.audioFormat;
    parameters_.audioFlags = previous_.audioFlags;
    parameters_.audioConfig = previous_.audioConfig;
  } else {
    parameters_.videoCodec = previous_.videoCodec;
    parameters_.videoConfig = previous_.videoConfig;
  }
  expectAudio_ = previous_.audioFormat >= 0;
  expectVideo_ = previous_.videoCodec >= 0;
  firstPart_ = false;
  part_ = std::make_unique<PartWriter>(recording_, earlier_);
  return true;
}

void FlvConnectionRecorder::answerEnded() {
  // An answer without a body never reached the body's reader.
  if (answer_.status == 0) curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &answer_.status);
  if (answer_.refused || (result_ == CURLE_OK && (answer_.status < 200 || answer_.status >= 300))) {
    end_.httpStatus = answer_.status;
  } else if (result_ == CURLE_OK) {
    end_.closed = true;
  } else {
    end_.failed = true;
  }
  if (answer_.status != 0) end_.httpStatus = answer_.status;
}

bool FlvConnectionRecorder::keepGoing() {
  if (!part_->running() && part_->due(expectAudio_, expectVideo_) && !stop_.stop_requested() &&
      !part_->start(connection_.nextPart(), parameters_, configurations_)) {
    end_.ffmpegFailed = true;
    return false;
  }
  if (!part_->pump(stop_)) {
    // ffmpeg ended while it was fed: the stop tool's interrupt, or it could not go on.
    end_.stopped = stop_.stop_requested() || part_->halted();
    end_.ffmpegFailed = !end_.stopped;
    return false;
  }
  const auto now = Clock::now();
  if (stop_.stop_requested()) {
    end_.stopped = true;
    return false;
  }
  if (answer_.reader.broken()) {
    end_.garbage = true;
    return false;
  }
  if (transferDone_) {
    answerEnded();
    return false;
  }
  if (now - (newest_ ? newestAt_ : begun_) >= stall_) {
    end_.stalled = true;
    return false;
  }
  if (connection_.giveUpAt && !end_.media && now >= *connection_.giveUpAt) {
    end_.gaveUp = true;
    return false;
  }
  return true;
}

void FlvConnectionRecorder::finishLastPart() {
  if (!part_->running() && part_->hasMedia() && !end_.stopped && !end_.leftRunning && !end_.ffmpegFailed &&
      !part_->start(connection_.nextPart(), parameters_, configurations_))
    end_.ffmpegFailed = true;
  if (part_->running()) {
    const bool ended = part_->finish(stop_, !end_.stopped);
    end_.seconds += part_->seconds();
    end_.diskFull = end_.diskFull || part_->diskFull();
    if (!ended) end_.leftRunning = true;
  }
}

FlvConnectionEnd FlvConnectionRecorder::run() {
  if (!open()) {
    end_.failed = true;
    return end_;
  }
  part_ = std::make_unique<PartWriter>(recording_, earlier_);
  for (;;) {
    transfer();
    if (answer_.reader.header().size() && firstPart_ && !expectAudio_ && !expectVideo_) {
      expectAudio_ = answer_.reader.declaresAudio();
      expectVideo_ = answer_.reader.declaresVideo();
    }
    bool leave = false;
    while (auto tag = answer_.reader.next()) {
      if (take(std::move(*tag)) == Take::Leave) {
        leave = true;
        break;
      }
    }
    if (leave || !keepGoing()) break;
    curl_multi_poll(multi_.get(), nullptr, 0, 20, nullptr);
  }
  curl_multi_remove_handle(multi_.get(), easy_.get());
  finishLastPart();
  end_.newest = newest_;
  return end_;
}

}  // namespace

FlvConnectionEnd recordFlvConnection(const FlvConnection& connection, Recording& recording, std::stop_token stop) {
  // A write to ffmpeg's pipe after it has gone must not end the program.
  const HeldSigpipe held;
  return FlvConnectionRecorder(connection, recording, std::move(stop)).run();
}

}  // namespace download
