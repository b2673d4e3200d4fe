// Records sealed and opened in batches, between two TLS connections joined in memory the way
// Asio joins a connection to its socket (each through a BIO pair).

#include "engine/tlsbatch.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "engine/certstore.h"
#include "support.h"

namespace engine_test {
namespace {

std::string pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed) % 251);
  return out;
}

// One end of the pair: a connection whose network side (ext) the test reads and writes.
struct End {
  SSL* ssl = nullptr;
  BIO* ext = nullptr;

  End(SSL_CTX* ctx, bool server) {
    ssl = SSL_new(ctx);
    BIO* internal = nullptr;
    BIO_new_bio_pair(&internal, 0, &ext, 0);
    SSL_set_bio(ssl, internal, internal);
    if (server) SSL_set_accept_state(ssl);
    else SSL_set_connect_state(ssl);
  }
  ~End() {
    SSL_free(ssl);
    BIO_free(ext);
  }
  // What the connection has sent.
  std::string drain() {
    std::string out;
    char buffer[4096];
    for (int n; (n = BIO_read(ext, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }
  // Gives it what the network brought, as much as its BIO takes; returns how much was taken.
  std::size_t give(const std::string& bytes, std::size_t from) {
    if (from >= bytes.size()) return 0;
    int n = BIO_write(ext, bytes.data() + from, static_cast<int>(bytes.size() - from));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
};

class TlsBatchTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  TlsBatchTest() : store(dir.path) {
    serverCtx = SSL_CTX_new(TLS_server_method());
    clientCtx = SSL_CTX_new(TLS_client_method());
    server.emplace(serverCtx, true);
    client.emplace(clientCtx, false);
    handshake(*server, *client);
  }
  void handshake(End& s, End& c) {
    EXPECT_TRUE(store.useLeaf(s.ssl, "shop.test"));
    for (int round = 0; round < 20 && !(SSL_is_init_finished(s.ssl) && SSL_is_init_finished(c.ssl)); ++round) {
      SSL_do_handshake(c.ssl);
      deliver(c, s);
      SSL_do_handshake(s.ssl);
      deliver(s, c);
    }
  }
  ~TlsBatchTest() override {
    server.reset();
    client.reset();
    SSL_CTX_free(serverCtx);
    SSL_CTX_free(clientCtx);
  }
  static void deliver(End& from, End& to) {
    std::string bytes = from.drain();
    EXPECT_EQ(to.give(bytes, 0), bytes.size());
  }
  // Reads what `to` can open of `wire` through its own BIO, feeding it as it makes room.
  static std::string readThrough(End& to, const std::string& wire) {
    std::string out;
    std::size_t fed = 0;
    std::vector<char> buffer(64 * 1024);
    for (int idle = 0; idle < 2;) {
      std::size_t took = to.give(wire, fed);
      fed += took;
      std::size_t got = 0;
      bool read = SSL_read_ex(to.ssl, buffer.data(), buffer.size(), &got) == 1;
      if (read) out.append(buffer.data(), got);
      idle = (read || took > 0) ? 0 : idle + 1;
    }
    return out;
  }
  // Writes through `from`'s own BIO and returns what it put on the wire.
  static std::string writeThrough(End& from, const std::string& data) {
    std::string wire;
    for (std::size_t done = 0; done < data.size();) {
      std::size_t written = 0;
      if (SSL_write_ex(from.ssl, data.data() + done, data.size() - done, &written) == 1) done += written;
      wire += from.drain();
    }
    return wire + from.drain();
  }

  TempDir dir;
  engine::CertStore store;
  SSL_CTX* serverCtx = nullptr;
  SSL_CTX* clientCtx = nullptr;
  std::optional<End> server;
  std::optional<End> client;
};

TEST_P(TlsBatchTest, SealedRecordsReadLikeTheConnectionsOwnAndItGoesOnAfterwards) {
  ASSERT_TRUE(SSL_is_init_finished(client->ssl));
  std::string before = pattern(3000, 1), batch = pattern(1'000'003, 2), after = pattern(5000, 3);
  std::string wire = writeThrough(*server, before);
  engine::RecordSealer sealer;
  // Sealed in pieces of the parameter's size, as pieces of a body are.
  std::size_t piece = GetParam();
  for (std::size_t at = 0; at < batch.size(); at += piece)
    ASSERT_TRUE(sealer.seal(server->ssl, batch.data() + at, std::min(piece, batch.size() - at)));
  wire.append(sealer.records().begin(), sealer.records().end());
  wire += writeThrough(*server, after);
  EXPECT_EQ(server->drain(), "");
  EXPECT_TRUE(readThrough(*client, wire) == before + batch + after);
}

TEST_P(TlsBatchTest, OpenedRecordsFollowWhatTheConnectionHadReadAheadAndItGoesOnAfterwards) {
  ASSERT_TRUE(SSL_is_init_finished(client->ssl));
  std::string body = pattern(1'000'003, 4);
  std::string wire = writeThrough(*server, body);
  // The connection reads a little on its own first: part of a record stays inside it as
  // plaintext, and more ciphertext waits in its BIO.
  std::size_t fed = client->give(wire, 0);
  char first[100];
  std::size_t got = 0;
  ASSERT_EQ(SSL_read_ex(client->ssl, first, sizeof first, &got), 1);
  std::string out(first, got);
  fed += client->give(wire, fed);

  engine::RecordOpener opener;
  opener.takePending(client->ssl);
  // The rest of the wire arrives in reads of the parameter's size.
  std::size_t step = GetParam();
  std::vector<char> plain(200 * 1024);
  for (;;) {
    auto result = opener.open(client->ssl, plain.data(), plain.size(), got);
    if (result == engine::RecordOpener::Result::Data) {
      out.append(plain.data(), got);
      continue;
    }
    ASSERT_EQ(result, engine::RecordOpener::Result::NeedMore);
    if (fed == wire.size()) break;
    std::size_t n = std::min(step, wire.size() - fed);
    std::memcpy(opener.room(n), wire.data() + fed, n);
    opener.received(n);
    fed += n;
  }
  EXPECT_EQ(opener.buffered(), 0u);
  EXPECT_TRUE(out == body);
  std::string after = pattern(7000, 5);
  EXPECT_TRUE(readThrough(*client, writeThrough(*server, after)) == after);
}

TEST_F(TlsBatchTest, AClosedConnectionAndBytesThatAreNoRecordAreToldApart) {
  struct Case {
    const char* what;
    bool closeFirst;
    std::string bytes;
    engine::RecordOpener::Result expected;
  };
  const std::vector<Case> cases = {
      {"close_notify", true, "", engine::RecordOpener::Result::Closed},
      // A record header claiming more than any record may hold.
      {"oversized record", false, std::string("\x17\x03\x03\xff\xff", 5) + std::string(70000, 'x'),
       engine::RecordOpener::Result::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    End server2(serverCtx, true), client2(clientCtx, false);
    handshake(server2, client2);
    ASSERT_TRUE(SSL_is_init_finished(client2.ssl));
    std::string wire = c.bytes;
    if (c.closeFirst) {
      SSL_shutdown(server2.ssl);
      wire = server2.drain();
    }
    // What the handshake left in the connection's BIO (TLS 1.3 tickets) comes first.
    engine::RecordOpener opener;
    opener.takePending(client2.ssl);
    std::memcpy(opener.room(wire.size()), wire.data(), wire.size());
    opener.received(wire.size());
    char plain[100];
    std::size_t got = 0;
    EXPECT_EQ(opener.open(client2.ssl, plain, sizeof plain, got), c.expected);
  }
}

// Piece sizes: smaller than a record, a record and one byte, a body piece, all at once.
INSTANTIATE_TEST_SUITE_P(Sizes, TlsBatchTest,
                         ::testing::Values(std::size_t{1000}, std::size_t{16385},
                                           std::size_t{512 * 1024}, std::size_t{2'000'000}));

}  // namespace
}  // namespace engine_test
