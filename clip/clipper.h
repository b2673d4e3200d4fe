#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {
class Frontend;
}

namespace clip {

// The texts a cut shows.
inline constexpr const char* preparingText = "容我化化妆, 准备一下哈, 稍等...";
inline constexpr const char* emptySourceText = "源视频不能为空";
inline constexpr const char* workingText = "Fetchora正在拼命处理中...";
inline constexpr const char* savedText = "下载完成，文件保存在：";
inline constexpr const char* finishedText = "已处理完成~";
inline constexpr const char* failedText = "剪辑失败，没有生成文件，请检查视频网址和剪辑时间";
// Before the reason of a clip that failed for a cause of its own ("磁盘空间不足", "ffmpeg 退出码 1").
inline constexpr const char* failedPrefix = "剪辑失败，";
// Before what is kept of a cut that the user or a signal stopped ("没有生成文件", "已剪辑的部分留在：PATH").
inline constexpr const char* stoppedText = "已停止，";
inline constexpr const char* refusedText =
    "剪辑失败，视频网址只能是http/https网址或Download目录下的文件";
// A time that ffmpeg would not read, or a negative one, refused before anything runs.
inline constexpr const char* badStartText = "剪辑失败，截取开始时间无法识别：";
inline constexpr const char* badEndText = "剪辑失败，截取结束时间无法识别：";
inline constexpr const char* timeHintText = "，请按 时:分:秒 填写，如 00:01:30";
// A time box holding this is not set: the cut starts at the beginning or runs to the end.
inline constexpr const char* unsetTime = "00:00:00";

// What the clip page holds when btnCut is pressed.
struct CutRequest {
  std::string source;  // txtM3u8Url: an address, its scrambled form or a local file
  std::string from = unsetTime;  // txtBegain
  std::string to = unsetTime;    // txtFinished
  bool video = true;             // chkCutVideo
  bool audio = true;             // chkCutAudio
  std::string saveName;          // txtSaveFilename, without extension; may stay empty
  // The folder a named clip goes to; the settings' save folder when absent.
  std::optional<std::string> saveDir;
};

enum class CutOutcome {
  NoSource,     // the address box was empty: nothing ran
  RefusedTime,  // a time box holds a time that cannot be used: nothing ran, the boxes stay
  Failed,       // no playable clip (path names what was kept of it, if anything), or the source was refused
  Done,         // path names the clip
};

struct CutResult {
  CutOutcome outcome = CutOutcome::NoSource;
  std::string path;
};

// The clip page as the cut sees it; the window's page and the command line implement it.
class CutView {
public:
  virtual ~CutView() = default;
  // lblCutInfo.
  virtual void setCutInfo(const std::string& text) = 0;
  // btnCut: disabled exactly while a cut runs.
  virtual void setCutEnabled(bool enabled) = 0;
  // The address and name boxes empty, both time boxes "00:00:00"; the check boxes stay.
  virtual void resetBoxes() = 0;
};

// ".mp3" when only the audio is kept, ".mp4" otherwise.
std::string outputExtension(bool video, bool audio);
// The codec arguments for the two check boxes.
std::vector<std::string> codecArguments(bool video, bool audio);

// What ffmpeg may read for source (already unscrambled and trimmed): an http(s) address as it is, or
// the full path of an existing file inside runDir/Download (a relative path counts from runDir).
// Anything else, an empty text included, is refused.
std::optional<std::string> allowedSource(const std::string& runDir, const std::string& source);

// The cut as an argument vector: ffmpeg [-ss FROM] [-to TO] [-rw_timeout MICROSECONDS] -i SOURCE
// CODEC -threads 4 OUTPUT, the read timeout for a web source only. from and to are trimmed;
// "00:00:00" leaves its part out.
std::vector<std::string> cutArguments(const std::string& runDir, const std::string& source,
                                      const std::string& from, const std::string& to, bool video,
                                      bool audio, const std::string& outputPath);

// The progress text that one piece of ffmpeg's output gives lblCutInfo: the time already
// processed, or nothing when the piece does not tell it.
std::optional<std::string> cutProgress(std::string_view piece);

// Whether ffmpeg reads text (trimmed) as a time that is not negative: [[HH:]MM:]SS with MM and SS
// below 60 and an optional fraction of a second, or plain seconds with an optional unit s, ms or us.
bool readableTime(std::string_view text);

// The seconds that time (trimmed, readable by readableTime) stands for; nullopt for any other text.
std::optional<double> timeSeconds(std::string_view text);

// Runs one cut on the calling thread from start to end (the window calls it from a thread of its
// own): the checks, ffmpeg through runCommand, the check of the clip (ffmpeg ended well, ffprobe reads it with
// the streams kept and at least half a second), the move of a named clip to the save folder with a
// free name, the closing status, the chime and the reset of the page. A refused time ends it at
// once with the reason in lblCutInfo and the boxes as they were typed.
CutResult runCut(const CutRequest& request, util::Frontend& frontend, CutView& view);

}  // namespace clip
