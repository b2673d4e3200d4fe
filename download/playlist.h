#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace download {

// A part of a file: length bytes from offset.
struct ByteRange {
  long long length = 0;
  long long offset = 0;
  bool operator==(const ByteRange&) const = default;
};

// An AES-128 key of #EXT-X-KEY: its address, and its IV as 16 bytes when the tag gives one (else
// each segment's media sequence number is its IV).
struct PlaylistKey {
  std::string address;
  std::string iv;
};

// An init section of #EXT-X-MAP, put before the segments it applies to.
struct PlaylistMap {
  std::string address;
  std::optional<ByteRange> range;
};

// What an HLS playlist says about a replay.
struct Playlist {
  // 0 read; -1 not a playlist (also when it could not be fetched, or a master lists only masters);
  // 2 still open (no end marker); 4 encrypted in a way that cannot be read (a METHOD other than
  // AES-128 and NONE, an AES-128 key without URI, an IV that is not 0x and 1 to 32 hex digits).
  int code = 0;
  // Absolute address of each media segment, in order; only http(s) addresses without spaces or
  // control characters.
  std::vector<std::string> segments;
  // For each segment, in the order of segments: its #EXTINF duration in seconds (0 where it states
  // none), its #EXT-X-BYTERANGE, its media sequence number, the index in keys of the key it is
  // encrypted with and in maps of its init section (-1 for none), and whether such a tag stands
  // right before it (the last key tag there named AES-128; a map tag named its address).
  std::vector<double> durations;
  std::vector<std::optional<ByteRange>> ranges;
  std::vector<unsigned long long> sequence;
  std::vector<int> keyOf;
  std::vector<int> mapOf;
  std::vector<bool> keyTagBefore;
  std::vector<bool> mapTagBefore;
  std::vector<PlaylistKey> keys;
  std::vector<PlaylistMap> maps;
  // For each discontinuity the number of segments before it, then the total: part K runs from
  // element K-1 (0 for the first) to element K and may be empty.
  std::vector<int> parts;
  // Set by readPlaylistText for a master playlist: the address of its variant with the highest
  // BANDWIDTH, to be read instead, and the audio playlist of that variant's own AUDIO group where
  // its audio is not in the variant's segments. readPlaylist keeps both beside the variant's
  // segments, so that every mode takes the same variant.
  std::string variant;
  std::string variantAudio;
  // Its #EXT-X-TARGETDURATION in seconds; 0 when it states none.
  double targetSeconds = 0;
};

// Whether a playlist without an end marker is read: a replay's must be whole (code 2 and nothing
// else when it is not), a live stream's never is.
enum class OpenPlaylist { Refused, Read };

// Reads the text of a playlist fetched from address. Line ends may be LF or CR LF. Every line that is
// not empty and does not begin with "#" is a segment's address.
Playlist readPlaylistText(std::string_view text, std::string_view address, OpenPlaylist open = OpenPlaylist::Refused);

// Fetches a playlist and reads it; a master playlist's chosen variant is fetched and read in its
// place (one level), variant and variantAudio then naming it. fetch returns the body as UTF-8 text and sets servedFrom (which starts as
// address) to the address the body finally came from after redirects, against which its lines
// resolve; by default it is httpRequest's GET.
using PlaylistFetch = std::function<std::string(const std::string& address, std::string& servedFrom)>;
Playlist readPlaylist(const std::string& address, const PlaylistFetch& fetch = {},
                      OpenPlaylist open = OpenPlaylist::Refused);

// A playlist read from the web, with why none was read. Beyond readPlaylist's codes, a failure
// before any playlist text came has a code of its own: -2 an address that is not http(s) (also
// where a redirect led), -3 no connection (refused, or the host not reached), -4 an error status
// of the server, -5 no answer or one that broke off, -6 an answer longer than httpBodyLimit; -1
// stays "what came is not an HLS playlist".
struct WebPlaylist {
  Playlist playlist;
  // For a code other than 0: what went wrong, in a few words ("HTTP 404 Not Found",
  // "connection refused", "not an HLS playlist").
  std::string problem;
};
WebPlaylist readWebPlaylist(const std::string& address, OpenPlaylist open = OpenPlaylist::Refused);

// The 16-byte IV of segment i (from 0): the key's own, else the media sequence number.
std::string segmentIv(const Playlist& playlist, std::size_t i);

// The absolute address that reference (a playlist's line or URI, trimmed) names when read against
// base, the address the playlist came from, with "." and ".." segments removed as servers expect
// them to be (RFC 3986, section 5.2): "../../hls/a.ts" against "http://h/pl/x/index.m3u8" is
// "http://h/hls/a.ts".
std::string resolveReference(std::string_view reference, std::string_view base);

}  // namespace download
