#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace capture {

// Undoes a Content-Encoding (gzip, deflate, br, zstd, identity, or a comma list of them applied in
// order). Gives nothing when an encoding is unknown, the data is corrupt, or the decoded body would
// grow beyond cap bytes, so a small compressed body cannot expand into an unbounded one.
std::optional<std::string> decodeBody(std::string_view contentEncoding, std::string body,
                                      std::size_t cap);

}  // namespace capture
