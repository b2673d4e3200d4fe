#pragma once

#include <string>
#include <string_view>

namespace util {
class Frontend;
}

// The replay capture window's request-end work, apart from any browser: a resource's address and
// body in, at most one replay task row out.
namespace capture {

// What a replay page's embedded state names; an empty stream address when it names nothing.
struct ReplayFind {
  std::string streamAddress;  // store.liveInfo.replayVO.videoUrl
  std::string roomName;       // store.liveInfo.name
};

// Whether address holds marker: a plain, case-sensitive byte search in which an empty marker is held
// by every non-empty address.
bool addressHasMarker(std::string_view address, std::string_view marker);

// Reads a body of any bytes as UTF-8, cuts the embedded state out and reads the two values.
ReplayFind readReplayPage(std::string_view body);

// When address holds marker and body names a stream address that column 3 of lstVideo does not hold
// yet: creates Download/TASK, appends the ten-column row in the state "准备中..." and plays the
// notice. Returns the new row's index, or -1 when the resource is passed over.
int addReplayTask(util::Frontend& frontend, std::string_view marker, const std::string& address,
                  std::string_view body);

}  // namespace capture
