#pragma once

#include <cstddef>
#include <vector>

#include <openssl/ssl.h>

namespace engine {

// Moving the long body of a decrypted exchange in large batches. Asio's TLS stream moves one
// record (16 KiB at most) per system call and per asynchronous step; during a long body these two
// classes stand in for it: records are opened from, or sealed into, large buffers that go to and
// come from the socket in one call each. The connection's own BIO is set aside only while one of
// their calls runs, so between calls the stream sees its connection as it left it. The stream must
// have no operation in flight on the same direction meanwhile.

// Encrypts application data into whole records held in memory.
class RecordSealer {
 public:
  RecordSealer();
  ~RecordSealer();
  RecordSealer(const RecordSealer&) = delete;
  RecordSealer& operator=(const RecordSealer&) = delete;

  // Appends the records for data[0, n) to records(); false on a TLS error.
  bool seal(SSL* ssl, const void* data, std::size_t n);
  const std::vector<char>& records() const { return records_; }
  void clear() { records_.clear(); }

 private:
  BIO* sink_ = nullptr;
  std::vector<char> records_;
};

// Decrypts application data from ciphertext read off the socket in large pieces.
class RecordOpener {
 public:
  enum class Result { Data, NeedMore, Closed, Failed };

  RecordOpener();
  ~RecordOpener();
  RecordOpener(const RecordOpener&) = delete;
  RecordOpener& operator=(const RecordOpener&) = delete;

  // Takes the ciphertext that the stream had already handed to the connection but that the
  // connection had not read yet; it comes before anything read from the socket from now on.
  void takePending(SSL* ssl);
  // Room for at least `want` more bytes of ciphertext, then how many were put there.
  char* room(std::size_t want);
  void received(std::size_t n) { end_ += n; }
  // Decrypts up to `max` bytes of application data into `out`; `got` tells how many on Data.
  Result open(SSL* ssl, char* out, std::size_t max, std::size_t& got);
  // Ciphertext read but not yet used.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  friend int openerRead(BIO*, char*, int);
  BIO* source_ = nullptr;
  std::vector<char> cipher_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace engine
