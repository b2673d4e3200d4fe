#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Room left in a 255-byte name for what callers append to a stem: an extension and " (N)".
inline constexpr std::size_t fileStemBytes = 230;

// A name taken from a page, made into one file-name component that cannot leave its folder: valid
// UTF-8, "/" and "\" become "_", control characters (and NUL) are dropped, at most maxBytes bytes cut at
// a character boundary, and never empty, "." or "..". Other text stands as it is.
std::string safeFileName(std::string_view name, std::size_t maxBytes = 255);

// A title from a page as the name of a saved file or folder that a file manager shows:
// safeFileName(title, maxBytes), unless that begins with "." (a hidden name, "...", ".开播"), when it
// is fallback instead (a name of the task's own, "直播" and its task ID).
std::string visibleFileName(std::string_view title, const std::string& fallback, std::size_t maxBytes = 255);

// Whether address may be handed to aria2c, ffmpeg or the HTTP request: an http:// or https:// URL
// (scheme in any letter case) with a host and without spaces or control characters.
bool isSafeWebAddress(std::string_view address);

}  // namespace util
