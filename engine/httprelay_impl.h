#pragma once
// Shared by the files that define the relay's members, one job per file (httprelay_*.ipp).

#include "engine/httprelay.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "engine/bodydecoder.h"
#include "engine/certstore.h"
#include "engine/connectsession.h"
#include "engine/dialer.h"
#include "engine/enginecontext.h"
#include "engine/faillog.h"
#include "engine/forwarding.h"
#include "engine/framing.h"
#include "engine/tunnel.h"

namespace engine::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr std::size_t headerLimit = 64 * 1024;
// The first read of a request head: most heads fit; a longer one makes the buffer grow.
inline constexpr std::size_t headRead = 4 * 1024;
// The longest a kept connection to an origin may have been idle to carry a request that may not be
// sent twice (a POST): past it, such a request opens a new connection.
inline constexpr std::chrono::milliseconds freshIdle{1000};
// How long a request with Expect: 100-continue waits for the origin's word before the engine sends
// its own 100 (as long as curl waits for one).
inline constexpr std::chrono::milliseconds continueWaitTime{1000};
// The trailer fields after the last chunk together (a chunk's line: chunkLineLimit).
inline constexpr std::size_t trailerLimit = 64 * 1024;
// The most a connection's read buffer holds of what is not parsed yet: a whole head, or the last
// chunk's line with the trailer. A peer that sends a line longer than that (a chunk extension that
// never ends) meets a full buffer, not a growing one.
inline constexpr std::size_t readBufferLimit = std::max(headerLimit, trailerLimit + chunkLineLimit) + 64;

// Whether a failed read of a body was the peer's framing (a line past its limit, a malformed
// chunk) rather than the connection ending or timing out.
inline bool framingFault(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::need_buffer;
}

inline std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

using engine::hasToken;
using engine::dropHopFields;

inline std::string certificatePage() {
  // In the window's language; the download link comes first, as the window's steps say.
  return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Fetchora</title></head>\n"
         "<body>\n<h1>Fetchora 抓取代理</h1>\n"
         "<p><a href=\"" + std::string(certificateFilePath) +
         "\" download>Fetchora Root 证书</a></p>\n"
         "<p>在 Linux 上信任它：</p>\n<ol>\n"
         "<li>点击上面的链接，把证书保存为 <code>fetchora-root.crt</code>。</li>\n"
         "<li>让系统信任它：<code>sudo cp fetchora-root.crt /usr/local/share/ca-certificates/ "
         "&amp;&amp; sudo update-ca-certificates</code></li>\n"
         "<li>有自己证书库的浏览器（Firefox、Chromium）：在设置的“证书”→“证书颁发机构”中导入它，"
         "勾选“信任由此证书颁发机构来标识网站”。</li>\n"
         "</ol>\n</body></html>\n";
}

// Parses what the buffer already holds as far as the body's room allows, so that a piece is not
// held back on a read that waits for the rest of an element (a chunk's size line) still arriving.
template <class Parser>
beast::error_code parseBuffered(Parser& parser, beast::flat_buffer& buffer) {
  beast::error_code ec;
  while (!parser.is_done() && buffer.size() > 0 && parser.get().body().size > 0) {
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) return {};
    if (ec || used == 0) return ec;
  }
  return ec;
}

// The head a serializer writes first, taken out as one text: the relay writes heads with one plain
// write (an operation it has already), and the serializer goes on from the body.
template <class Serializer>
std::string takeHead(Serializer& serializer) {
  std::string text;
  serializer.split(true);
  beast::error_code ec;
  while (!ec && !serializer.is_header_done()) {
    std::size_t taken = 0;
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (auto piece : beast::buffers_range_ref(buffers)) {
        text.append(static_cast<const char*>(piece.data()), piece.size());
        taken += piece.size();
      }
    });
    if (!ec) serializer.consume(taken);
  }
  return text;
}

// A completion condition offering all that is left of `size` bytes to each send (Asio's own
// conditions offer 64 KiB at a time); every send that moves on is progress for the transfer watch.
struct RestOfWrite {
  std::size_t size;
  std::chrono::steady_clock::time_point* progress;
  std::size_t operator()(const beast::error_code& ec, std::size_t sent) const {
    if (ec) return 0;
    *progress = std::chrono::steady_clock::now();
    return size - sent;
  }
};

}  // namespace engine::relay
