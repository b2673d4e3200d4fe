#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

// Undoes a Content-Encoding (gzip, deflate, br, zstd, identity, or a comma list of them applied in
// order). Gives nothing when an encoding is unknown, the data is corrupt, the decoded body would
// grow beyond cap bytes, or it grows past 1 MiB to more than 1,000 times the encoded bytes read so
// far (no page compresses that well; a bomb does), so that a small compressed body can neither
// expand into an unbounded one nor cost more decoding than its own size warrants.
std::optional<std::string> decodeBody(std::string_view contentEncoding, std::string body,
                                      std::size_t cap);

}  // namespace engine
