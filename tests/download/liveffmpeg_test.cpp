// The recorder's fragmented MP4 after a cut: whole fragments stay, a fragment cut short goes.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "download/liveffmpeg.h"
#include "download/processrunner.h"

namespace fs = std::filesystem;

namespace {

// Read in binary, so that contents compare byte for byte; a file that cannot be opened reads as an
// empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where each top-level box of an MP4 starts, with its type.
std::vector<std::pair<std::size_t, std::string>> boxes(const std::string& bytes) {
  std::vector<std::pair<std::size_t, std::string>> out;
  // A box header takes 8 bytes, so a remnant shorter than that at the end is not listed.
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    // Through unsigned char, because a byte of 0x80 or more would otherwise widen to a negative
    // number where char is signed and spoil the size.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    // The size is big-endian and counts the header itself: bytes 00 00 00 1C make 28, and the next
    // box starts 28 bytes after this one.
    const std::size_t size = std::size_t{byte(0)} << 24 | std::size_t{byte(1)} << 16 | std::size_t{byte(2)} << 8 | byte(3);
    out.emplace_back(at, bytes.substr(at + 4, 4));
    // Sizes 0 (up to the end of the file) and 1 (a 64-bit size follows) give no usable step; 0
    // would loop here forever. The box is already listed by then.
    if (size < 8) break;
    at += size;
  }
  return out;
}

// ffmpeg can complain about damaged data and still exit with 0, so a clean decode also needs its
// error output to be empty.
bool decodesCleanly(const fs::path& file) {
  std::string errors;
  const auto status = download::runCommand({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"},
                                           [&](std::string_view piece) { errors += piece; });
  return status == 0 && errors.empty();
}

TEST(TrimToWholeFragments, CutsTheFragmentCutShortAndNothingElse) {
  const fs::path dir = fs::temp_directory_path() / ("fetchora-fragments-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path whole = dir / "whole.mp4";
  // Three seconds at 10 frames a second with a keyframe at least every 10 frames give 30 frames
  // and so at least three fragments. The moov written ahead of them holds no samples, which is why
  // a file cut after it can still be read.
  ASSERT_EQ(download::runCommand({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                  "testsrc=size=160x120:rate=10", "-t", "3", "-c:v", "libx264", "-g", "10", "-movflags",
                                  "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "-y", whole.string()}),
            0);
  const std::string bytes = readFile(whole);
  const auto all = boxes(bytes);
  // The start of the last moof and of the mdat after it.
  std::size_t lastMoof = 0, lastMdat = 0, firstMoof = 0;
  for (const auto& [at, type] : all) {
    if (type == "moof") {
      lastMoof = at;
      // 0 can mean "none seen yet", since the file's header boxes come before the first moof.
      if (firstMoof == 0) firstMoof = at;
    }
    if (type == "mdat") lastMdat = at;
  }
  ASSERT_GT(lastMdat, lastMoof);
  ASSERT_GT(lastMoof, firstMoof) << "the sample needs several fragments";

  struct Case {
    const char* what;
    std::size_t length;  // of the file as the cut left it
    std::size_t kept;    // what is left after the trim
  };
  // A fragment counts as whole only with both its moof and its full mdat, so each cut in the last
  // one falls back to lastMoof, even at lastMdat, where the moof itself is complete.
  const std::vector<Case> cases = {
      {"ended as it should (mfra included)", bytes.size(), bytes.size()},
      {"cut inside the last mdat", lastMdat + 100, lastMoof},
      {"cut inside the last moof", lastMoof + 20, lastMoof},
      {"cut inside a box header", lastMoof + 4, lastMoof},
      {"cut between the last moof and its mdat", lastMdat, lastMoof},
      {"cut in the first fragment: header only", firstMoof + 50, firstMoof},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / "cut.mp4";
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // trim opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes.substr(0, c.length);
    // The result tells whether something was cut off: false for the whole file, true for the other
    // cases.
    EXPECT_EQ(download::trimToWholeFragments(file.string()), c.kept != c.length) << c.what;
    EXPECT_EQ(fs::file_size(file), c.kept) << c.what;
    EXPECT_EQ(readFile(file), bytes.substr(0, c.kept)) << c.what;
    // With only the header kept there is no picture to decode.
    if (c.kept > firstMoof) {
      EXPECT_TRUE(decodesCleanly(file)) << c.what;
    }
  }
  EXPECT_FALSE(download::trimToWholeFragments((dir / "absent.mp4").string()));
  // A transport stream (the HLS form), or anything else that is no MP4, stays whole.
  const fs::path other = dir / "other.mp4";
  // Read as a box, the first four bytes would give a size of over a thousand million in a file of
  // 404 bytes; taking that for a box cut short would empty the file.
  const std::string notMp4 = std::string("G@\x11\x10") + std::string(400, '\xff');
  std::ofstream(other, std::ios::binary) << notMp4;
  EXPECT_FALSE(download::trimToWholeFragments(other.string()));
  EXPECT_EQ(readFile(other), notMp4);
  fs::remove_all(dir);
}

// Where the part after an outage begins, from ffmpeg 5.1's own log of the part before (its default
// level, progress lines ending in "\r", the output read in pieces that cut lines anywhere).
TEST(NextStartIndex, FollowsTheSegmentsTheLogSaysWereGot) {
  const std::string log =
      "Press [q] to stop, [?] for help\n"
      "[hls @ 0x55d4e73ae740] Opening 'http://127.0.0.1:8/live/seg5.ts?t=a' for reading\n"
      "frame=  150 fps=0.0 q=-1.0 size=     120kB time=00:00:05.96 bitrate= 164.8kbits/s speed=1e+03x    \r"
      "[hls @ 0x55d4e73ae740] Skip ('#EXT-X-VERSION:3')\n"
      "[hls @ 0x55d4e73ae740] Opening 'http://127.0.0.1:8/live/seg6.ts?t=a' for reading\n"
      "[hls @ 0x55d4e73ae740] Opening 'http://127.0.0.1:8/live/seg7.ts?t=a' for reading\n"
      "[tcp @ 0x55d4e748c440] Connection to tcp://127.0.0.1:8 failed: Connection refused\n"
      "[hls @ 0x55d4e73ae740] Failed to open segment 7 of playlist 0\n"
      "[tcp @ 0x55d4e745f140] Connection to tcp://127.0.0.1:8 failed: Connection refused\n"
      "[hls @ 0x55d4e73ae740] Failed to reload playlist 0\n";
  // Seven bytes split every line, 64 split some, and the last size feeds the log at once; the
  // outcome must be the same.
  for (const std::size_t pieceSize : {std::size_t{7}, std::size_t{64}, log.size()}) {
    download::SegmentLog segments;
    for (std::size_t at = 0; at < log.size(); at += pieceSize) segments.feed(log.substr(at, pieceSize));
    // The segment whose fetch failed was not got.
    const std::vector<std::string> got = segments.got();
    // Stops here when empty, as back() below needs an element.
    ASSERT_FALSE(got.empty()) << pieceSize;
    EXPECT_EQ(got.back(), "http://127.0.0.1:8/live/seg6.ts?t=a") << pieceSize;

    // The listed addresses end in t=b while the log has t=a, so a segment must be recognised
    // although its query changed.
    const auto listing = [](int first, int last) {
      std::vector<std::string> listed;
      for (int n = first; n <= last; ++n) listed.push_back("http://127.0.0.1:8/live/seg" + std::to_string(n) + ".ts?t=b");
      return listed;
    };
    struct Case {
      const char* what;
      std::vector<std::string> listed;
      std::optional<int> start;
    };
    // seg6 was the last one got. In 3 to 9 it stands at index 3, so the start is 4, seg7; in 1 to
    // 6 it is the last, so the start is 6, one past the end; in 8 to 11 it is no longer listed, so
    // the start is 0.
    const std::vector<Case> cases = {
        {"a short outage: the segment that failed comes first", listing(3, 9), 4},
        {"nothing newer listed yet", listing(1, 6), 6},
        {"a long outage: the playlist's first segment", listing(8, 11), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(download::nextStartIndex(c.listed, got), c.start) << c.what;
    // Without an earlier segment there is no index at all, which differs from 0, the playlist's
    // first segment.
    EXPECT_EQ(download::nextStartIndex(listing(3, 9), {}), std::nullopt) << "nothing got";
  }
}

}  // namespace
