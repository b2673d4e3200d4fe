#include "capture/replayfind.h"

#include "util/fileutil.h"
#include "util/frontend.h"
#include "util/jsonreader.h"
#include "util/regex.h"
#include "util/tasklist.h"
#include "util/text.h"
#include "util/timeutil.h"

namespace capture {

namespace {

// Group 1 is greedy, so the state runs to the last "hubOffset" of the page; "}}" closes the two
// objects that the cut leaves open.
constexpr std::string_view statePattern = R"(window.rawData=(.*),"hubOffset":)";

}  // namespace

bool addressHasMarker(std::string_view address, std::string_view marker) {
  return !address.empty() && address.find(marker) != std::string_view::npos;
}

ReplayFind readReplayPage(std::string_view body) {
  const std::string text = util::toValidUtf8(body);
  util::JsonReader state;
  state.parse(util::regexCapture(statePattern, text) + "}}");
  return {state.textAt("store.liveInfo.replayVO.videoUrl"), state.textAt("store.liveInfo.name")};
}

int addReplayTask(util::Frontend& frontend, std::string_view marker, const std::string& address,
                  std::string_view body) {
  if (!addressHasMarker(address, marker)) return -1;
  const ReplayFind replay = readReplayPage(body);
  if (replay.streamAddress.empty()) return -1;
  util::TaskList& list = frontend.taskList(util::ListKind::Replay);
  const std::string taskId = util::newTaskId();
  util::Task task = util::replayTask(address, replay.streamAddress, replay.roomName, taskId);
  if (list.holdsSame(task)) return -1;

  const std::string folder = frontend.runDir() + "/Download/" + taskId;
  // A folder that cannot be made is met by the download later; the row is kept either way.
  if (!util::isDirectory(folder)) util::ensureDirectory(folder);

  const int row = list.addUnlisted(std::move(task));
  if (row < 0) return -1;
  frontend.playNotice();
  return row;
}

}  // namespace capture
