/*
 * Turns the playlist's keys and the piece files on disk into the plain bytes that the joined
 * streams are made of. The keys are fetched first, and their order must match the playlist's,
 * because segments refer to them by index. SegmentBytes then reads one segment at a time, and its
 * caller carries lastMap from call to call so that an init section is not repeated.
 */
#include "download/segmentdecrypt.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>

#include "util/httprequest.h"

#include <openssl/evp.h>

namespace download {

std::optional<std::string> decryptAes128(const std::string& data, const std::string& key, const std::string& iv) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // OpenSSL takes the length as an int and reads 16 bytes each from key and iv without checking
  // their sizes.
  if (!context || data.size() > static_cast<std::size_t>(INT32_MAX) ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1)
    return std::nullopt;
  // EVP_DecryptUpdate may write up to one block more than its input.
  std::string plain(data.size() + 16, '\0');
  int written = 0;
  int last = 0;
  if (EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &last) != 1)
    return std::nullopt;
  // For 32 bytes holding 20 of content, the update writes 16, the final call 4, and the 48-byte
  // buffer shrinks to 20.
  plain.resize(static_cast<std::size_t>(written + last));
  return plain;
}

PlaylistKeys fetchKeys(const Playlist& playlist) {
  PlaylistKeys fetched;
  for (const PlaylistKey& key : playlist.keys) {
    std::string status;
    std::string bytes;
    util::httpRequest(key.address, {.statusOut = &status, .bodyBytesOut = &bytes});
    if (status.rfind("200", 0) != 0) {
      fetched.problem = "密钥无法获取：" + key.address + "（" + status + "）";
      // Skipping a key instead would shift the indexes of those after it.
      break;
    }
    if (bytes.size() != 16) {
      fetched.problem = "密钥不是 16 字节：" + key.address;
      break;
    }
    fetched.keys.push_back(bytes);
  }
  return fetched;
}

std::optional<std::string> SegmentBytes::readPiece(std::size_t piece, int key, const std::string& iv) {
  std::ifstream in(taskDir_ + "/" + pieces_[piece].name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  // A negative key marks a piece stored unencrypted.
  if (key < 0) return data;
  std::optional<std::string> plain = decryptAes128(data, keys_[key], iv);
  if (!plain) undecryptable_ = pieces_[piece].address;
  return plain;
}

std::optional<std::string> SegmentBytes::of(int i, int& lastMap) {
  std::string bytes;
  const int map = playlist_.mapOf[i];
  // The init section once before the part's segments, and again where another one takes over.
  if (map >= 0 && map != lastMap) {
    // Maps follow the segments in pieces_: with 10 segments, map 2 is piece 12.
    const auto init = readPiece(playlist_.segments.size() + static_cast<std::size_t>(map), -1, {});
    if (!init) return std::nullopt;
    bytes = *init;
    lastMap = map;
  }
  const int key = playlist_.keyOf[i];
  const auto segment = readPiece(i, key, key >= 0 ? segmentIv(playlist_, i) : std::string());
  if (!segment) return std::nullopt;
  return bytes.empty() ? *segment : bytes + *segment;
}

}  // namespace download
