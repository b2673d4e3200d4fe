#include "engine/bodydecoder.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include "engine/framing.h"

namespace engine {

namespace {

constexpr std::size_t stepSize = 64 * 1024;
constexpr std::size_t ratioLimit = 1000;
constexpr std::size_t ratioFloor = 1024 * 1024;

// A body that has inflated past the floor to more than ratioLimit times the input it has used.
bool bomb(std::size_t decoded, std::size_t consumed) {
  return decoded > ratioFloor && decoded / ratioLimit > consumed;
}

// How much the next step may write: never more than one byte past the cap, so that a body that
// inflates beyond it (a bomb) is given up as soon as it passes, not a step later.
std::size_t nextStep(const std::string& out, std::size_t cap) {
  return std::min(stepSize, cap - std::min(cap, out.size()) + 1);
}

std::optional<std::string> inflateBody(const std::string& in, std::size_t cap, bool gzip) {
  // Some servers send raw deflate for "deflate"; try the zlib wrapper first, then raw.
  std::vector<char> step(stepSize);
  for (int windowBits : gzip ? std::vector<int>{15 + 32} : std::vector<int>{15, -15}) {
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) return std::nullopt;
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    bool over = false;
    while (rc == Z_OK) {
      std::size_t room = nextStep(out, cap);
      zs.next_out = reinterpret_cast<Bytef*>(step.data());
      zs.avail_out = static_cast<uInt>(room);
      rc = inflate(&zs, Z_NO_FLUSH);
      out.append(step.data(), room - zs.avail_out);
      if (out.size() > cap || bomb(out.size(), zs.total_in)) {
        over = true;
        break;
      }
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input ended early
      // gzip may hold several members one after another
      if (rc == Z_STREAM_END && gzip && zs.avail_in > 0) rc = inflateReset(&zs);
    }
    inflateEnd(&zs);
    if (over) return std::nullopt;
    if (rc == Z_STREAM_END) return out;
  }
  return std::nullopt;
}

std::optional<std::string> brotliBody(const std::string& in, std::size_t cap) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<char> step(stepSize);
  std::string out;
  std::size_t availIn = in.size();
  const auto* nextIn = reinterpret_cast<const uint8_t*>(in.data());
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t room = nextStep(out, cap);
    std::size_t availOut = room;
    auto* nextOut = reinterpret_cast<uint8_t*>(step.data());
    rc = BrotliDecoderDecompressStream(state, &availIn, &nextIn, &availOut, &nextOut, nullptr);
    out.append(step.data(), room - availOut);
    if (out.size() > cap || bomb(out.size(), in.size() - availIn)) rc = BROTLI_DECODER_RESULT_ERROR;
  }
  BrotliDecoderDestroyInstance(state);
  if (rc != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::string> zstdBody(const std::string& in, std::size_t cap) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (!stream) return std::nullopt;
  std::vector<char> step(stepSize);
  std::string out;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t rc = 1;
  bool failed = false;
  while (!failed) {
    std::size_t room = nextStep(out, cap);
    ZSTD_outBuffer output{step.data(), room, 0};
    rc = ZSTD_decompressStream(stream, &output, &input);
    out.append(step.data(), output.pos);
    if (ZSTD_isError(rc) || out.size() > cap || bomb(out.size(), input.pos)) failed = true;
    else if (rc == 0 && input.pos == input.size) break;  // every frame is complete
    else if (input.pos == input.size && output.pos < room) failed = true;  // truncated
  }
  ZSTD_freeDStream(stream);
  if (failed) return std::nullopt;
  return out;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> decodeBody(std::string_view contentEncoding, std::string body,
                                      std::size_t cap) {
  std::vector<std::string> codings;
  for (const std::string_view item : listItems(contentEncoding)) {
    std::string coding = lowered(item);
    if (coding != "identity") codings.push_back(std::move(coding));
  }
  // The last coding listed was applied last, so it comes off first.
  std::reverse(codings.begin(), codings.end());
  if (body.size() > cap) return std::nullopt;
  for (const std::string& coding : codings) {
    std::optional<std::string> next;
    if (coding == "gzip" || coding == "x-gzip") next = inflateBody(body, cap, true);
    else if (coding == "deflate") next = inflateBody(body, cap, false);
    else if (coding == "br") next = brotliBody(body, cap);
    else if (coding == "zstd") next = zstdBody(body, cap);
    if (!next) return std::nullopt;
    body = std::move(*next);
  }
  return body;
}

}  // namespace engine
