#include "download/playlist.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using download::readPlaylist;
using download::readPlaylistText;

const std::string base = "http://127.0.0.1:8000/live/r1/index.m3u8";

TEST(PlaylistText, ClassifiesAndCountsParts) {
  struct Case {
    const char* name;
    std::string text;
    int code;
    std::vector<std::string> segments;
    std::vector<int> parts;
  };
  const std::string endlist = "#EXT-X-ENDLIST\n";
  const Case cases[] = {
      {"not a playlist", "<html>nope</html>", -1, {}, {}},
      {"empty body", "", -1, {}, {}},
      {"encrypted", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:1,\na.ts\n" + endlist, 4, {}, {}},
      {"still open", "#EXTM3U\n#EXTINF:1,\na.ts\n", 2, {}, {}},
      {"no segments", "#EXTM3U\n" + endlist, 0, {}, {0}},
      {"plain",
       "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts?t=5\n\n#EXTINF:1,\nnot-a-segment\n" + endlist,
       0,
       {"http://127.0.0.1:8000/live/r1/a.ts", "http://127.0.0.1:8000/live/r1/b.ts?t=5"},
       {2}},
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
    EXPECT_EQ(p.variant, "") << c.name;
  }
}

TEST(PlaylistText, JoinsRelativeLinesToThePathNotTheQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8000/hls/index.m3u8?token=a/b/c", "http://127.0.0.1:8000/hls/seg.ts"},
      {"http://127.0.0.1:8000/index.m3u8", "http://127.0.0.1:8000/seg.ts"},
      {"http://127.0.0.1:8000?x=/y/z", "http://127.0.0.1:8000/seg.ts"},
      {"https://h.test:9/a/b/c.m3u8#frag/x", "https://h.test:9/a/b/seg.ts"},
  };
  for (const auto& [address, expected] : cases)
    EXPECT_EQ(download::resolvePlaylistLine("seg.ts", "seg.ts", address), expected) << address;
  EXPECT_EQ(download::resolvePlaylistLine("/x/seg.ts", "/x/seg.ts", "http://127.0.0.1:8000/a/b.m3u8?q=/r"),
            "http://127.0.0.1:8000/x/seg.ts");
}

TEST(PlaylistText, MasterNamesItsWidestVariant) {
  const std::string master =
      "#EXTM3U\n#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=9000000,URI=\"iframe.m3u8\"\n"
      "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=7000000,BANDWIDTH=100000,CODECS=\"a,b\"\nlow/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000\n#EXT-X-MEDIA:TYPE=AUDIO\nhigh/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000\ntie/index.m3u8\n"
      "#EXT-X-STREAM-INF:RESOLUTION=1x1\n/nobandwidth.m3u8\n";
  const download::Playlist p = readPlaylistText(master, base);
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.variant, "http://127.0.0.1:8000/live/r1/high/index.m3u8");
  EXPECT_TRUE(p.segments.empty());
  EXPECT_EQ(readPlaylistText("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", base).code, -1);
}

TEST(Playlist, ReadsTheMastersVariantOneLevelDeep) {
  std::map<std::string, std::string> pages = {
      {"http://127.0.0.1:1/m.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5\nv/media.m3u8\n"},
      {"http://127.0.0.1:1/v/media.m3u8", "#EXTM3U\n#EXTINF:1,\ns1.ts\n#EXT-X-ENDLIST\n"},
      {"http://127.0.0.1:1/mm.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5\nm.m3u8\n"},
  };
  std::vector<std::string> asked;
  const auto fetch = [&](const std::string& address, std::string&) {
    asked.push_back(address);
    return pages.count(address) ? pages[address] : std::string();
  };
  download::Playlist p = readPlaylist("http://127.0.0.1:1/m.m3u8", fetch);
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.segments, std::vector<std::string>{"http://127.0.0.1:1/v/s1.ts"});
  EXPECT_EQ(p.parts, std::vector<int>{1});
  EXPECT_EQ(readPlaylist("http://127.0.0.1:1/mm.m3u8", fetch).code, -1);
  EXPECT_EQ(readPlaylist("http://127.0.0.1:1/missing.m3u8", fetch).code, -1);
  asked.clear();
  EXPECT_EQ(readPlaylist("file:///etc/passwd", fetch).code, -1);
  EXPECT_EQ(readPlaylist("http://127.0.0.1:1/a b.m3u8", fetch).code, -1);
  EXPECT_TRUE(asked.empty());
}

TEST(Playlist, LinesResolveAgainstTheAddressTheBodyCameFrom) {
  const auto fetch = [](const std::string& address, std::string& servedFrom) -> std::string {
    if (address == "http://127.0.0.1:1/short") {
      servedFrom = "http://127.0.0.1:2/cdn/v/media.m3u8?sig=1";
      return "#EXTM3U\n#EXTINF:1,\ns1.ts\n#EXTINF:1,\n/root/s2.ts\n#EXT-X-ENDLIST\n";
    }
    if (address == "http://127.0.0.1:1/master") {
      servedFrom = "http://127.0.0.1:3/m/master.m3u8";
      return "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5\nv.m3u8\n";
    }
    if (address == "http://127.0.0.1:3/m/v.m3u8") return "#EXTM3U\n#EXTINF:1,\ns.ts\n#EXT-X-ENDLIST\n";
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
