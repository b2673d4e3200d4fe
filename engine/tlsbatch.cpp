#include "engine/tlsbatch.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace engine {

namespace {

int sinkWrite(BIO* bio, const char* data, int n) {
  auto* out = static_cast<std::vector<char>*>(BIO_get_data(bio));
  if (!out || n < 0) return -1;
  out->insert(out->end(), data, data + n);
  return n;
}

long bufferCtrl(BIO*, int cmd, long, void*) {
  // Only a flush means something to a buffer in memory that is always ready.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bufferCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* makeMethod(const char* name, int (*write)(BIO*, const char*, int),
                       int (*read)(BIO*, char*, int)) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (!m) return nullptr;
  if (write) BIO_meth_set_write(m, write);
  if (read) BIO_meth_set_read(m, read);
  BIO_meth_set_ctrl(m, bufferCtrl);
  BIO_meth_set_create(m, bufferCreate);
  return m;
}

BIO* newBio(const BIO_METHOD* method, void* data) {
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) throw std::bad_alloc();
  BIO_set_data(bio, data);
  return bio;
}

// Runs `call` with `replacement` in the connection's read or write slot. Each slot owns a
// reference: the original BIO gets one more for the time it is set aside, the replacement one for
// the time it is in place.
template <class Call>
bool withBio(SSL* ssl, bool writeSide, BIO* replacement, Call call) {
  BIO* original = writeSide ? SSL_get_wbio(ssl) : SSL_get_rbio(ssl);
  if (!original || !BIO_up_ref(original)) return false;
  BIO_up_ref(replacement);
  if (writeSide) SSL_set0_wbio(ssl, replacement);
  else SSL_set0_rbio(ssl, replacement);
  bool ok = call();
  if (writeSide) SSL_set0_wbio(ssl, original);
  else SSL_set0_rbio(ssl, original);
  return ok;
}

}  // namespace

int openerRead(BIO* bio, char* data, int n) {
  auto* self = static_cast<RecordOpener*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!self || n < 0) return -1;
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), self->buffered());
  if (take == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  std::memcpy(data, self->cipher_.data() + self->begin_, take);
  self->begin_ += take;
  return static_cast<int>(take);
}

namespace {

const BIO_METHOD* sinkMethod() {
  static BIO_METHOD* method = makeMethod("record sink", sinkWrite, nullptr);
  return method;
}

const BIO_METHOD* sourceMethod() {
  static BIO_METHOD* method = makeMethod("record source", nullptr, openerRead);
  return method;
}

}  // namespace

RecordSealer::RecordSealer() : sink_(newBio(sinkMethod(), &records_)) {}

RecordSealer::~RecordSealer() { BIO_free(sink_); }

bool RecordSealer::seal(SSL* ssl, const void* data, std::size_t n) {
  ERR_clear_error();
  const auto* bytes = static_cast<const unsigned char*>(data);
  bool ok = withBio(ssl, true, sink_, [&] {
    for (std::size_t done = 0; done < n;) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl, bytes + done, n - done, &written) != 1 || written == 0) return false;
      done += written;
    }
    return true;
  });
  if (!ok) ERR_clear_error();
  return ok;
}

RecordOpener::RecordOpener() : source_(newBio(sourceMethod(), this)) {}

RecordOpener::~RecordOpener() { BIO_free(source_); }

void RecordOpener::takePending(SSL* ssl) {
  BIO* rbio = SSL_get_rbio(ssl);
  if (!rbio) return;
  for (std::size_t pending; (pending = BIO_ctrl_pending(rbio)) > 0;) {
    int n = BIO_read(rbio, room(pending), static_cast<int>(pending));
    if (n <= 0) break;
    received(static_cast<std::size_t>(n));
  }
}

char* RecordOpener::room(std::size_t want) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (cipher_.size() - end_ < want) {
    if (begin_ > 0) {
      std::memmove(cipher_.data(), cipher_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (cipher_.size() - end_ < want) cipher_.resize(end_ + want);
  }
  return cipher_.data() + end_;
}

RecordOpener::Result RecordOpener::open(SSL* ssl, char* out, std::size_t max, std::size_t& got) {
  ERR_clear_error();
  got = 0;
  int error = SSL_ERROR_NONE;
  withBio(ssl, false, source_, [&] {
    if (SSL_read_ex(ssl, out, max, &got) == 1) return true;
    error = SSL_get_error(ssl, 0);
    return false;
  });
  if (got > 0) return Result::Data;
  ERR_clear_error();
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return Result::NeedMore;
    case SSL_ERROR_ZERO_RETURN:
      return Result::Closed;
    default:
      return Result::Failed;
  }
}

}  // namespace engine
