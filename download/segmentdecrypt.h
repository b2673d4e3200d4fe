#pragma once

#include <optional>
#include <string>
#include <vector>

#include "download/playlist.h"
#include "download/segmentfetch.h"

namespace download {

// data decrypted with AES-128-CBC and PKCS#7 padding; nullopt when it does not decrypt.
std::optional<std::string> decryptAes128(const std::string& data, const std::string& key, const std::string& iv);

// The AES-128 keys that a playlist's segments need, each fetched once however many segments use it.
struct PlaylistKeys {
  std::vector<std::string> keys;  // by index of playlist.keys: 16 bytes each
  std::string problem;            // why a key is missing; empty when all are there
};
PlaylistKeys fetchKeys(const Playlist& playlist);

// The bytes that a repair-mode download's segments add to their parts' streams, read from their
// files in taskDir (pieces as the fetcher names them: the segments in order, then the maps) and
// decrypted with keys.
class SegmentBytes {
public:
  SegmentBytes(const Playlist& playlist, std::vector<std::string> keys, const std::vector<Piece>& pieces,
               std::string taskDir)
      : playlist_(playlist), keys_(std::move(keys)), pieces_(pieces), taskDir_(std::move(taskDir)) {}

  // The bytes segment i adds to its part's stream: the init section where one starts (lastMap is
  // the one already in the stream), then the segment, decrypted; nullopt when it cannot be read.
  std::optional<std::string> of(int i, int& lastMap);
  // The address of the segment that did not decrypt; empty when none failed so.
  const std::string& undecryptable() const { return undecryptable_; }

private:
  std::optional<std::string> readPiece(std::size_t piece, int key, const std::string& iv);

  const Playlist& playlist_;
  std::vector<std::string> keys_;
  const std::vector<Piece>& pieces_;
  std::string taskDir_;
  std::string undecryptable_;
};

}  // namespace download
