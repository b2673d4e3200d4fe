#pragma once

namespace download {

// How long a tool's read of a web source may get nothing before it gives the read up (ffmpeg tries
// once more, aria2c as often as it is told), so that a server that hangs does not hold a task for good.
inline constexpr int toolReadTimeoutSeconds = 10;

}  // namespace download
