/*
 * Checks the playlist reader by feeding it small HLS texts and comparing the struct it returns
 * with exact expected values. Most tests hand the text and a base address straight to
 * readPlaylistText, so they touch no network. The last two go through readPlaylist with a lambda
 * as the fetcher, which answers from canned pages and may report another address as the source of
 * the body. Case tables carry a name that is printed on failure, and relative addresses are
 * expected back in resolved form.
 */
#include "download/playlist.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using download::readPlaylist;
using download::readPlaylistText;

// Relative references replace the last path part, so a.ts becomes /live/r1/a.ts on the same host
// and port, while /other/a.ts keeps only the host and port.
const std::string base = "http://127.0.0.1:8000/live/r1/index.m3u8";

TEST(PlaylistText, ClassifiesAndCountsParts) {
  struct Case {
    const char* name;
    std::string text;
    // Expected outcomes here: 0 for a finished playlist, -1 for text that is no playlist, 2 when
    // the end tag is missing, 4 for a key method the reader does not support. With a nonzero code
    // both lists are expected empty.
    int code;
    std::vector<std::string> segments;
    // Running segment totals, one taken at each discontinuity and one at the end. With a
    // discontinuity first, then a.ts, two discontinuities and b.ts, the totals are 0, 1, 1, 2, so
    // empty parts stay visible as a leading 0 or a repeated number. A finished playlist without
    // segments still gives {0}.
    std::vector<int> parts;
  };
  const std::string endlist = "#EXT-X-ENDLIST\n";
  // The literal before c.ts is split on purpose: a hex escape takes every hex digit that follows,
  // so \x80 joined to the c would be read as one longer escape. Those three bytes are the UTF-8
  // ideographic space, which must be trimmed like the ordinary blanks around it.
  const Case cases[] = {
      {"not a playlist", "<html>nope</html>", -1, {}, {}},
      {"empty body", "", -1, {}, {}},
      {"encrypted in a way no player reads", "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n#EXTINF:1,\na.ts\n" + endlist, 4, {}, {}},
      {"still open", "#EXTM3U\n#EXTINF:1,\na.ts\n", 2, {}, {}},
      {"no segments", "#EXTM3U\n" + endlist, 0, {}, {0}},
      {"plain",
       "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts?t=5\n\n#EXTINF:1,\nseg/3?sig=x\n" + endlist,
       0,
       {"http://127.0.0.1:8000/live/r1/a.ts", "http://127.0.0.1:8000/live/r1/b.ts?t=5",
        "http://127.0.0.1:8000/live/r1/seg/3?sig=x"},
       {3}},
      {"every form of segment: fragmented MP4, audio, no extension",
       "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:1,\n1.m4s\n#EXTINF:1,\n2.aac\n#EXTINF:1,\n3.mp3\n#EXTINF:1,\n4\n" + endlist,
       0,
       {"http://127.0.0.1:8000/live/r1/1.m4s", "http://127.0.0.1:8000/live/r1/2.aac", "http://127.0.0.1:8000/live/r1/3.mp3",
        "http://127.0.0.1:8000/live/r1/4"},
       {4}},
      {"discontinuity first and twice in a row",
       "#EXTM3U\n#EXT-X-DISCONTINUITY\n#EXTINF:1,\na.ts\n#EXT-X-DISCONTINUITY\n#EXT-X-DISCONTINUITY\n#EXTINF:1,\nb.ts\n" +
           endlist,
       0,
       {"http://127.0.0.1:8000/live/r1/a.ts", "http://127.0.0.1:8000/live/r1/b.ts"},
       {0, 1, 1, 2}},
      {"CR LF line ends",
       "#EXTM3U\r\n#EXTINF:1,\r\na.ts\r\n#EXT-X-DISCONTINUITY\r\n#EXTINF:1,\r\nb.ts\r\n#EXT-X-ENDLIST\r\n",
       0,
       {"http://127.0.0.1:8000/live/r1/a.ts", "http://127.0.0.1:8000/live/r1/b.ts"},
       {1, 2}},
      {"absolute paths, full addresses and spaces around",
       "#EXTM3U\n#EXTINF:1,\n/other/a.ts\n#EXTINF:1,\nhttps://cdn.test/b.ts\n#EXTINF:1,\n \xE3\x80\x80" "c.ts  \n" + endlist,
       0,
       {"http://127.0.0.1:8000/other/a.ts", "https://cdn.test/b.ts", "http://127.0.0.1:8000/live/r1/c.ts"},
       {3}},
      {"addresses with spaces or control characters never become segments",
       "#EXTM3U\n#EXTINF:1,\nseg 1.ts\n#EXTINF:1,\nhttp://h/a\x01.ts\n#EXTINF:1,\nok.ts\n" + endlist,
       0,
       {"http://127.0.0.1:8000/live/r1/ok.ts"},
       {1}},
  };
  for (const Case& c : cases) {
    const download::Playlist p = readPlaylistText(c.text, base);
    EXPECT_EQ(p.code, c.code) << c.name;
    EXPECT_EQ(p.segments, c.segments) << c.name;
    EXPECT_EQ(p.parts, c.parts) << c.name;
    // These are all media playlists or rejected texts, so none may name a variant.
    EXPECT_EQ(p.variant, "") << c.name;
  }
}

// What the reader makes of #EXT-X-KEY, #EXT-X-MAP and #EXT-X-BYTERANGE, line by line as
// fetchora-cli playlist prints it ("key N URL IV", "map N URL", "range N LENGTH@OFFSET", "seg URL").
std::string describe(const download::Playlist& p) {
  // The code comes first, so a rejected playlist, which has no segments, is described by this one
  // line alone.
  std::string out = "code " + std::to_string(p.code) + "\n";
  // The per-segment lists are read with the same index as segments, so each needs an entry for
  // every segment.
  for (std::size_t i = 0; i < p.segments.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // A key line is printed only where a key tag takes effect, not for every segment the key
    // covers. keyOf is used as an index only behind this test; a segment under METHOD=NONE is
    // expected to print no key.
    if (p.keyTagBefore[i]) {
      std::string iv;
      // Each byte gives two hex digits, high half first: 0x1f gives "1" then "f". The unsigned
      // type keeps bytes from 0x80 up from becoming negative indexes. The comma joins both appends
      // into the single statement of the loop.
      for (const unsigned char c : p.keys[p.keyOf[i]].iv) iv += "0123456789abcdef"[c >> 4], iv += "0123456789abcdef"[c & 15];
      // An empty IV means the tag gave none, and "seq" stands for the one derived from the
      // sequence number.
      out += "key " + n + " " + p.keys[p.keyOf[i]].address + " " + (iv.empty() ? "seq" : iv) + "\n";
    }
    if (p.mapTagBefore[i]) out += "map " + n + " " + p.maps[p.mapOf[i]].address + "\n";
    // Segments without a byte range hold an empty entry, which must be tested before it is
    // dereferenced.
    if (p.ranges[i]) out += "range " + n + " " + std::to_string(p.ranges[i]->length) + "@" + std::to_string(p.ranges[i]->offset) + "\n";
    out += "seg " + p.segments[i] + "\n";
  }
  return out;
}

TEST(PlaylistText, KeysMapsAndRanges) {
  struct Case {
    const char* name;
    // Holds neither the header nor the end tag; the loop below adds both.
    std::string body;
    std::string described;
  };
  const std::string r = "http://127.0.0.1:8000/live/r1/";
  // In the range case the first range ends at 700 + 1000 = 1700, where the next one of all.mp4
  // starts; that one ends at 2200. The range of other.mp4 starts at 0 and does not disturb this,
  // nor does the discontinuity, so the last range is 20@2200. A short IV is padded with zeros on
  // the left to 16 bytes; one with 33 digits, no digits or no 0x prefix fails the whole playlist
  // with code 4.
  const Case cases[] = {
      {"a key applies until the next one; without IV the sequence number is used",
       "#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-KEY: METHOD = AES-128 , URI = \"k1.bin\" \n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/k2\",IV=0x1F\n#EXTINF:1,\nc.ts\n",
       "code 0\nkey 1 " + r + "k1.bin seq\nseg " + r + "a.ts\nseg " + r + "b.ts\nkey 3 http://127.0.0.1:8000/keys/k2 "
       "0000000000000000000000000000001f\nseg " + r + "c.ts\n"},
      {"the last key tag before a segment counts; NONE ends the key; a key without segment prints nothing",
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\na.ts\n"
       "#EXT-X-KEY:METHOD=NONE\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\",IV=0XABCDEF0123456789abcdef0123456789\n#EXTINF:1,\nb.ts\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k3\"\n",
       "code 0\nseg " + r + "a.ts\nkey 2 " + r + "k2 abcdef0123456789abcdef0123456789\nseg " + r + "b.ts\n"},
      {"a map per part; ranges follow on from the previous range of the same address",
       "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"700@0\"\n#EXTINF:1,\n#EXT-X-BYTERANGE:1000@700\nall.mp4\n#EXTINF:1,\n"
       "#EXT-X-BYTERANGE:500\nall.mp4\n#EXTINF:1,\n#EXT-X-BYTERANGE:300\nother.mp4\n#EXT-X-DISCONTINUITY\n"
       "#EXT-X-MAP:URI=\"init2.mp4\"\n#EXTINF:1,\n#EXT-X-BYTERANGE:20\nall.mp4\n",
       "code 0\nmap 1 " + r + "init.mp4\nrange 1 1000@700\nseg " + r + "all.mp4\nrange 2 500@1700\nseg " + r +
       "all.mp4\nrange 3 300@0\nseg " + r + "other.mp4\nmap 4 " + r + "init2.mp4\nrange 4 20@2200\nseg " + r + "all.mp4\n"},
      {"other methods", "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n#EXTINF:1,\na.ts\n", "code 4\n"},
      {"AES-128 without its address", "#EXT-X-KEY:METHOD=AES-128\n#EXTINF:1,\na.ts\n", "code 4\n"},
      {"an IV of too many digits", "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x" + std::string(33, '1') + "\n#EXTINF:1,\na.ts\n",
       "code 4\n"},
      {"an IV that is no hex", "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=12\n#EXTINF:1,\na.ts\n", "code 4\n"},
      {"an IV of no digits", "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x\n#EXTINF:1,\na.ts\n", "code 4\n"},
  };
  for (const Case& c : cases) {
    const download::Playlist p = readPlaylistText("#EXTM3U\n" + c.body + "#EXT-X-ENDLIST\n", base);
    EXPECT_EQ(describe(p), c.described) << c.name;
  }
  const download::Playlist p = readPlaylistText(
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:258\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n"
      "#EXT-X-ENDLIST\n",
      base);
  // Index 1 is the second segment, so its number is 258 + 1 = 259, or 0x0103, stored big-endian in
  // the last two of 16 bytes. The explicit length is needed because a string built from the bare
  // literal would end at its first zero byte.
  EXPECT_EQ(download::segmentIv(p, 1), std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\x03", 16));
}

TEST(PlaylistText, ResolvesReferencesAsWebAddressesDo) {
  struct Case {
    const char* base;
    const char* reference;
    const char* expected;
  };
  // The folder is /b/c/, the last path part d;p and the query q. This makes visible what each
  // reference keeps: "?y" replaces only the query, "#s" keeps path and query, and an empty
  // reference keeps everything.
  const char* rfc = "http://a/b/c/d;p?q";
  const char* pl = "http://h.test/pl/NAME/index.m3u8";
  // Dot parts are removed from the path only, so "g?y/../x" stays as written. Climbing above the
  // root stops there: four steps up from /pl/NAME/ still give /hls/. Full addresses are normalized
  // too, with the scheme put in lower case, while an empty part, as in ".//entire6.ts", is kept.
  const Case cases[] = {
      // RFC 3986, section 5.4.1: the normal examples.
      {rfc, "g:h", "g:h"}, {rfc, "g", "http://a/b/c/g"}, {rfc, "./g", "http://a/b/c/g"},
      {rfc, "g/", "http://a/b/c/g/"}, {rfc, "/g", "http://a/g"}, {rfc, "//g", "http://g"},
      {rfc, "?y", "http://a/b/c/d;p?y"}, {rfc, "g?y", "http://a/b/c/g?y"}, {rfc, "#s", "http://a/b/c/d;p?q#s"},
      {rfc, "g#s", "http://a/b/c/g#s"}, {rfc, "g?y#s", "http://a/b/c/g?y#s"}, {rfc, ";x", "http://a/b/c/;x"},
      {rfc, "g;x", "http://a/b/c/g;x"}, {rfc, "g;x?y#s", "http://a/b/c/g;x?y#s"}, {rfc, "", "http://a/b/c/d;p?q"},
      {rfc, ".", "http://a/b/c/"}, {rfc, "./", "http://a/b/c/"}, {rfc, "..", "http://a/b/"},
      {rfc, "../", "http://a/b/"}, {rfc, "../g", "http://a/b/g"}, {rfc, "../..", "http://a/"},
      {rfc, "../../", "http://a/"}, {rfc, "../../g", "http://a/g"},
      // Section 5.4.2: the abnormal ones.
      {rfc, "../../../g", "http://a/g"}, {rfc, "../../../../g", "http://a/g"}, {rfc, "/./g", "http://a/g"},
      {rfc, "/../g", "http://a/g"}, {rfc, "g.", "http://a/b/c/g."}, {rfc, ".g", "http://a/b/c/.g"},
      {rfc, "g..", "http://a/b/c/g.."}, {rfc, "..g", "http://a/b/c/..g"}, {rfc, "./../g", "http://a/b/g"},
      {rfc, "./g/.", "http://a/b/c/g/"}, {rfc, "g/./h", "http://a/b/c/g/h"}, {rfc, "g/../h", "http://a/b/c/h"},
      {rfc, "g;x=1/./y", "http://a/b/c/g;x=1/y"}, {rfc, "g;x=1/../y", "http://a/b/c/y"},
      {rfc, "g?y/./x", "http://a/b/c/g?y/./x"}, {rfc, "g?y/../x", "http://a/b/c/g?y/../x"},
      {rfc, "g#s/./x", "http://a/b/c/g#s/./x"}, {rfc, "g#s/../x", "http://a/b/c/g#s/../x"},
      {rfc, "http:g", "http:g"},
      // The forms playlists take.
      {pl, "../../../../hls/streamNum82400.ts", "http://h.test/hls/streamNum82400.ts"},
      {pl, "./entire5.ts", "http://h.test/pl/NAME/entire5.ts"},
      {pl, ".//entire6.ts", "http://h.test/pl/NAME//entire6.ts"},
      {pl, "../key/k.bin?x=../y", "http://h.test/pl/key/k.bin?x=../y"},
      {pl, "/a/./b/../c.ts", "http://h.test/a/c.ts"},
      {pl, "https://cdn.test/x/../b.ts", "https://cdn.test/b.ts"},
      {pl, "HTTPS://cdn.test/b.ts", "https://cdn.test/b.ts"},
      {pl, "//cdn.test/../b.ts", "http://cdn.test/b.ts"},
      // The folder comes from the path alone: a query or fragment may hold "/" as well.
      {"http://127.0.0.1:8000/hls/index.m3u8?token=a/b/c", "seg.ts", "http://127.0.0.1:8000/hls/seg.ts"},
      {"http://127.0.0.1:8000/index.m3u8", "seg.ts", "http://127.0.0.1:8000/seg.ts"},
      {"http://127.0.0.1:8000?x=/y/z", "seg.ts", "http://127.0.0.1:8000/seg.ts"},
      {"https://h.test:9/a/b/c.m3u8#frag/x", "seg.ts", "https://h.test:9/a/b/seg.ts"},
      {"http://127.0.0.1:8000/a/b.m3u8?q=/r", "/x/seg.ts", "http://127.0.0.1:8000/x/seg.ts"},
  };
  // The reference goes first and the base second, the reverse of the order in Case.
  for (const Case& c : cases)
    EXPECT_EQ(download::resolveReference(c.reference, c.base), c.expected) << c.base << " + " << c.reference;

  // Segments, keys and init sections alike, as the reader gives them.
  const download::Playlist p = readPlaylistText(
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"../../keys/./k.bin\"\n#EXT-X-MAP:URI=\"./../init.mp4\"\n"
      "#EXTINF:1,\n../../../../hls/streamNum82400.ts\n#EXTINF:1,\n./entire5.ts\n#EXT-X-ENDLIST\n",
      pl);
  ASSERT_EQ(p.code, 0);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(p.segments, (std::vector<std::string>{"http://h.test/hls/streamNum82400.ts", "http://h.test/pl/NAME/entire5.ts"}));
  // ASSERT ends the test here on a wrong size, so the index below cannot run past the list.
  ASSERT_EQ(p.keys.size(), 1u);
  EXPECT_EQ(p.keys[0].address, "http://h.test/keys/k.bin");
  ASSERT_EQ(p.maps.size(), 1u);
  EXPECT_EQ(p.maps[0].address, "http://h.test/pl/init.mp4");
  EXPECT_EQ(readPlaylistText("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5\n../v/./media.m3u8\n", pl).variant,
            "http://h.test/pl/v/media.m3u8");
}

TEST(PlaylistText, MasterNamesItsWidestVariant) {
  // Each entry tempts a wrong choice: the I-frame stream has the largest number but is no variant,
  // AVERAGE-BANDWIDTH must not be taken for BANDWIDTH, and CODECS holds a comma inside quotes. The
  // tag between the 800000 entry and its address must not part them, and on the tie the earlier
  // entry wins.
  const std::string master =
      "#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=9000000,URI=\"iframe.m3u8\"\n"
      "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=7000000,BANDWIDTH=100000,CODECS=\"a,b\"\nlow/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000\n#EXT-X-MEDIA:TYPE=AUDIO\nhigh/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000\ntie/index.m3u8\n"
      "#EXT-X-STREAM-INF:RESOLUTION=1x1\n/nobandwidth.m3u8\n";
  const download::Playlist p = readPlaylistText(master, base);
  // A master playlist needs no end tag to give code 0.
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.variant, "http://127.0.0.1:8000/live/r1/high/index.m3u8");
  EXPECT_TRUE(p.segments.empty());
  // The winning entry names no AUDIO group.
  EXPECT_EQ(p.variantAudio, "");
  // A variant tag with no address line after it leaves nothing to choose.
  EXPECT_EQ(readPlaylistText("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", base).code, -1);
  // The chosen variant's own audio group: its DEFAULT rendition, else its first with a playlist.
  const std::string groups =
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"lo\",NAME=\"x\",DEFAULT=YES,URI=\"lo.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"muxed\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"en\",URI=\"../a/en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"hi\",NAME=\"de\",DEFAULT=YES,URI=\"../a/de.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=100,AUDIO=\"lo\"\nlow.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=900,AUDIO=\"hi\"\nhigh.m3u8\n";
  const download::Playlist grouped = readPlaylistText(groups, base);
  EXPECT_EQ(grouped.variant, "http://127.0.0.1:8000/live/r1/high.m3u8");
  EXPECT_EQ(grouped.variantAudio, "http://127.0.0.1:8000/live/a/de.m3u8");
  std::string noDefault = groups;
  // Cuts the 12 characters "DEFAULT=YES," from the de entry. The search text runs on into its
  // address because the lo entry has a DEFAULT=YES as well, and comes first. The en entry then
  // wins, since the muxed one before it has no URI.
  noDefault.replace(noDefault.find("DEFAULT=YES,URI=\"../a/de"), 12, "");
  EXPECT_EQ(readPlaylistText(noDefault, base).variantAudio, "http://127.0.0.1:8000/live/a/en.m3u8");
}

TEST(Playlist, ReadsTheMastersVariantOneLevelDeep) {
  std::map<std::string, std::string> pages = {
      {"http://127.0.0.1:1/m.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5\nv/media.m3u8\n"},
      {"http://127.0.0.1:1/v/media.m3u8", "#EXTM3U\n#EXTINF:1,\ns1.ts\n#EXT-X-ENDLIST\n"},
      {"http://127.0.0.1:1/mm.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5\nm.m3u8\n"},
  };
  std::vector<std::string> asked;
  // Leaves its second argument untouched, so the address asked for stays the base. An unknown
  // address gives an empty body, which reads as no playlist; count comes first because indexing
  // the map would insert an entry.
  const auto fetch = [&](const std::string& address, std::string&) {
    asked.push_back(address);
    return pages.count(address) ? pages[address] : std::string();
  };
  download::Playlist p = readPlaylist("http://127.0.0.1:1/m.m3u8", fetch);
  EXPECT_EQ(p.code, 0);
  // The /v/ folder shows that segments resolve against the variant's address, not the master's.
  EXPECT_EQ(p.segments, std::vector<std::string>{"http://127.0.0.1:1/v/s1.ts"});
  EXPECT_EQ(p.parts, std::vector<int>{1});
  // This master points to another master, and the second level is not followed.
  EXPECT_EQ(readPlaylist("http://127.0.0.1:1/mm.m3u8", fetch).code, -1);
  EXPECT_EQ(readPlaylist("http://127.0.0.1:1/missing.m3u8", fetch).code, -1);
  // Forgets the requests made above, so the final check proves that the two bad addresses are
  // refused before anything is fetched.
  asked.clear();
  EXPECT_EQ(readPlaylist("file:///etc/passwd", fetch).code, -1);
  EXPECT_EQ(readPlaylist("http://127.0.0.1:1/a b.m3u8", fetch).code, -1);
  EXPECT_TRUE(asked.empty());
}

TEST(Playlist, LinesResolveAgainstTheAddressTheBodyCameFrom) {
  // The return type is spelled out because the branches return literals, which would otherwise
  // make the lambda return a pointer.
  const auto fetch = [](const std::string& address, std::string& servedFrom) -> std::string {
    if (address == "http://127.0.0.1:1/short") {
      // Differs from the request in port, folder and query, so the expected segments can only come
      // from this address. The rooted s2.ts takes just its host and port.
      servedFrom = "http://127.0.0.1:2/cdn/v/media.m3u8?sig=1";
      return "#EXTM3U\n#EXTINF:1,\ns1.ts\n#EXTINF:1,\n/root/s2.ts\n#EXT-X-ENDLIST\n";
    }
    if (address == "http://127.0.0.1:1/master") {
      // The variant must then be requested from port 3 under /m/, which is the next address
      // answered below.
      servedFrom = "http://127.0.0.1:3/m/master.m3u8";
      return "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5\nv.m3u8\n";
    }
    if (address == "http://127.0.0.1:3/m/v.m3u8") return "#EXTM3U\n#EXTINF:1,\ns.ts\n#EXT-X-ENDLIST\n";
    // Reached for addresses not matched above. The body is a valid playlist, so the -1 expected
    // for it can only come from the address reported here.
    servedFrom = "file:///etc/passwd";
    return "#EXTM3U\n#EXTINF:1,\ns.ts\n#EXT-X-ENDLIST\n";
  };
  EXPECT_EQ(readPlaylist("http://127.0.0.1:1/short", fetch).segments,
            (std::vector<std::string>{"http://127.0.0.1:2/cdn/v/s1.ts", "http://127.0.0.1:2/root/s2.ts"}));
  EXPECT_EQ(readPlaylist("http://127.0.0.1:1/master", fetch).segments,
            std::vector<std::string>{"http://127.0.0.1:3/m/s.ts"});
  // A redirect to something that is no web address gives no playlist.
  EXPECT_EQ(readPlaylist("http://127.0.0.1:1/elsewhere", fetch).code, -1);
}

}  // namespace
