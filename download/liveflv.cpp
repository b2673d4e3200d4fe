#include "download/liveflv.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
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
#include "download/processrunner.h"
#include "download/transferfigures.h"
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
  PartWriter(Recording& recording, double earlier) : recording_(recording), earlier_(earlier) {
    // The size the row shows counts the parts before this one too.
    std::lock_guard lock(recording.partsMutex);
    for (const Part& part : recording.parts) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(part.path, ec);
      if (!ec) earlierBytes_ += static_cast<long long>(size);
    }
  }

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
    // Once the thread is asked to end it no longer touches the row.
    if (!time.empty() && !stop.stop_requested())
      recording_.task.setProgress(earlier_ > 0 && seconds ? clockText(earlier_ + *seconds) : time);
    if (figures_.feed(piece) && !stop.stop_requested()) {
      util::TransferFigures shown = figures_.figures();
      if (shown.bytes >= 0) shown.bytes += earlierBytes_;
      recording_.task.setFigures(shown);
    }
  }

  Recording& recording_;
  double earlier_;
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
  FfmpegFigures figures_;
  long long earlierBytes_ = 0;
};

}  // namespace

FlvConnectionEnd recordFlvConnection(const FlvConnection& connection, Recording& recording, std::stop_token stop) {
  FlvConnectionEnd end;
  const HeldSigpipe held;
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, CurlEasy> easy(curlReady ? curl_easy_init() : nullptr);
  std::unique_ptr<CURLM, CurlMulti> multi(curlReady ? curl_multi_init() : nullptr);
  Answer answer;
  answer.handle = easy.get();
  if (!easy || !multi || !configure(easy.get(), connection.address, connection.stallSeconds, answer) ||
      curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
    end.failed = true;
    return end;
  }
  const util::TaskRow& row = recording.task;
  const auto begun = Clock::now();
  const auto stall = std::chrono::seconds(connection.stallSeconds);
  double earlier = connection.earlier;
  auto part = std::make_unique<PartWriter>(recording, earlier);
  FlvParameters parameters;     // of the part being written
  FlvParameters previous;       // of the part before, within this connection
  std::vector<FlvTag> configurations;  // the newest configuration tag of each stream
  bool expectAudio = false;
  bool expectVideo = false;
  bool firstPart = true;
  bool skipping = false;           // before the first tag after what was recorded already
  bool skipDecided = !connection.after;
  std::optional<std::uint32_t> newest;  // the time stamp of the last media passed on
  std::optional<std::uint32_t> lastAudio;  // each stream's newest time stamp passed on
  std::optional<std::uint32_t> lastVideo;
  bool waitForKey = false;
  auto newestAt = begun;
  bool transferDone = false;
  CURLcode result = CURLE_OK;

  const auto keepConfiguration = [&configurations](const FlvTag& tag) {
    std::erase_if(configurations, [&tag](const FlvTag& kept) { return kept.type == tag.type; });
    configurations.push_back(tag);
  };
  // Ends the part being written and begins the next one with what the last part held of the
  // stream that did not change.
  const auto nextPart = [&](const FlvTag& changing) {
    const bool ended = part->finish(stop, true);
    earlier += part->seconds();
    end.seconds += part->seconds();
    if (!ended) return false;
    previous = parameters;
    parameters = FlvParameters{};
    if (changing.type == FlvTag::video) {
      parameters.audioFormat = previous.audioFormat;
      parameters.audioFlags = previous.audioFlags;
      parameters.audioConfig = previous.audioConfig;
    } else {
      parameters.videoCodec = previous.videoCodec;
      parameters.videoConfig = previous.videoConfig;
    }
    expectAudio = previous.audioFormat >= 0;
    expectVideo = previous.videoCodec >= 0;
    firstPart = false;
    part = std::make_unique<PartWriter>(recording, earlier);
    return true;
  };

  for (;;) {
    if (!transferDone && part->waiting() < readAhead) {
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        transferDone = true;
        result = message->data.result;
      }
    }
    if (answer.reader.header().size() && firstPart && !expectAudio && !expectVideo) {
      expectAudio = answer.reader.declaresAudio();
      expectVideo = answer.reader.declaresVideo();
    }
    bool leave = false;
    while (auto tag = answer.reader.next()) {
      const bool media = (tag->type == FlvTag::audio || tag->type == FlvTag::video) && !tag->body().empty();
      if (tag->type == FlvTag::script) {
        // The stream's description belongs to the stream as it began.
        if (firstPart && !part->hasMedia()) part->hold(std::move(*tag));
        continue;
      }
      if (!media) continue;
      if (tag->configuration()) {
        keepConfiguration(*tag);
      } else if (!skipDecided) {
        skipDecided = true;
        skipping = tag->milliseconds <= *connection.after && *connection.after - tag->milliseconds <= overlapMilliseconds;
      }
      if (skipping && !tag->configuration()) {
        const bool video = expectVideo || parameters.videoCodec >= 0 || tag->type == FlvTag::video;
        const bool fresh = tag->milliseconds > *connection.after;
        if (!fresh || (video && !tag->keyFrame())) continue;
        skipping = false;
      }
      // A stream whose time goes back by more than a moment has begun a timeline of its own (a
      // server's encoder restarted): the file, which cannot go back, ends there.
      bool restarted = false;
      if (!tag->configuration()) {
        std::optional<std::uint32_t>& last = tag->type == FlvTag::video ? lastVideo : lastAudio;
        restarted = last && tag->milliseconds + timelineRestart < *last;
        // Time that does not advance is no media (and would give the file a decoding time twice);
        // pictures after one that went wait for the next key frame.
        if (!restarted && last && tag->milliseconds <= *last) {
          waitForKey = waitForKey || tag->type == FlvTag::video;
          continue;
        }
        if (tag->type == FlvTag::video && waitForKey && !tag->keyFrame()) continue;
        if (tag->type == FlvTag::video) waitForKey = false;
      }
      // A part without media yet just takes the new parameters in.
      if ((restarted || parameters.changedBy(*tag, part->hasMedia())) && part->hasMedia()) {
        if (!part->running() && !part->start(connection.nextPart(), parameters, configurations)) {
          end.ffmpegFailed = true;
          leave = true;
          break;
        }
        if (!nextPart(*tag)) {
          end.leftRunning = true;
          leave = true;
          break;
        }
        // The next part's file has a timeline of its own.
        lastAudio = lastVideo = std::nullopt;
      }
      if (!tag->configuration()) (tag->type == FlvTag::video ? lastVideo : lastAudio) = tag->milliseconds;
      parameters.take(*tag);
      if (!tag->configuration()) {
        end.media = true;
        newest = tag->milliseconds;
        newestAt = Clock::now();
        if (!stop.stop_requested() && row.state() == util::TaskState::Reconnecting)
          row.setState(util::TaskState::Downloading);
      }
      part->hold(std::move(*tag));
    }
    if (leave) break;
    if (!part->running() && part->due(expectAudio, expectVideo) && !stop.stop_requested() &&
        !part->start(connection.nextPart(), parameters, configurations)) {
      end.ffmpegFailed = true;
      break;
    }
    if (!part->pump(stop)) {
      // ffmpeg ended while it was fed: the stop tool's interrupt, or it could not go on.
      end.stopped = stop.stop_requested() || part->halted();
      end.ffmpegFailed = !end.stopped;
      break;
    }
    const auto now = Clock::now();
    if (stop.stop_requested()) {
      end.stopped = true;
      break;
    }
    if (answer.reader.broken()) {
      end.garbage = true;
      break;
    }
    if (transferDone) {
      // An answer without a body never reached the body's reader.
      if (answer.status == 0) curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
      if (answer.refused || (result == CURLE_OK && (answer.status < 200 || answer.status >= 300))) {
        end.httpStatus = answer.status;
      } else if (result == CURLE_OK) {
        end.closed = true;
      } else {
        end.failed = true;
      }
      if (answer.status != 0) end.httpStatus = answer.status;
      break;
    }
    if (now - (newest ? newestAt : begun) >= stall) {
      end.stalled = true;
      break;
    }
    if (connection.giveUpAt && !end.media && now >= *connection.giveUpAt) {
      end.gaveUp = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
  }
  curl_multi_remove_handle(multi.get(), easy.get());
  // What came before the end is recorded, unless the user ended it before any of it was.
  if (!part->running() && part->hasMedia() && !end.stopped && !end.leftRunning && !end.ffmpegFailed &&
      !part->start(connection.nextPart(), parameters, configurations))
    end.ffmpegFailed = true;
  if (part->running()) {
    const bool ended = part->finish(stop, !end.stopped);
    end.seconds += part->seconds();
    end.diskFull = end.diskFull || part->diskFull();
    if (!ended) end.leftRunning = true;
  }
  end.newest = newest;
  return end;
}

}  // namespace download
