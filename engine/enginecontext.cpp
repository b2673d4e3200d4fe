#include "engine/enginecontext.h"

#include <cstring>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "engine/certstore.h"
#include "engine/handlerqueue.h"
#include "engine/requestroute.h"

namespace engine {

namespace {

int handshakeNamesIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Judges the name the client asked for as soon as its ClientHello is read: a leaf is made only for
// a host name (or, without SNI, for the CONNECT's host, which may be an IP literal); anything else
// ends the handshake with the alert for an unknown name.
int checkName(SSL* ssl, int* alert, void* arg) {
  auto* ctx = static_cast<EngineContext*>(arg);
  HandshakeNames* names = handshakeNames(ssl);
  if (!names) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  bool fromSni = sni && *sni;
  names->leaf = fromSni ? leafName(sni, false) : leafName(names->connectHost, true);
  if (!names->leaf.empty()) return SSL_TLSEXT_ERR_OK;
  ctx->refuseName(fromSni ? std::string_view(sni) : std::string_view(names->connectHost));
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Puts the leaf for the name checkName accepted onto the connection.
int chooseLeaf(SSL* ssl, void* arg) {
  auto* certs = static_cast<CertStore*>(arg);
  const HandshakeNames* names = handshakeNames(ssl);
  if (!names || names->leaf.empty()) return 0;
  return certs->useLeaf(ssl, names->leaf) ? 1 : 0;
}

// Only HTTP/1.1 is spoken inside a decrypted tunnel; a client offering just h2 gets no ALPN answer
// and falls back.
int chooseAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  static const unsigned char http11[] = "http/1.1";
  for (unsigned i = 0; i < inLength;) {
    unsigned length = in[i];
    if (i + 1 + length > inLength) break;
    if (length == 8 && std::memcmp(in + i + 1, http11, 8) == 0) {
      *out = in + i + 1;
      *outLength = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + length;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// TLS 1.2 only with forward secrecy and authenticated encryption (AES-GCM, ChaCha20-Poly1305; no
// CBC suite, so nothing for LUCKY13 and its kin), on the common curves; TLS 1.3 as OpenSSL has it.
// Neither side renegotiates. The same for the client's side and the origin's.
bool modernTls(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  return SSL_CTX_set_cipher_list(ctx,
                                 "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                 "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                 "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") == 1 &&
         SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521") == 1;
}

bool addRoots(SSL_CTX* ctx, const std::vector<std::string>& pems) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const std::string& pem : pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    bool any = false;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      any = X509_STORE_add_cert(store, cert) == 1 || any;
      X509_free(cert);
    }
    BIO_free(bio);
    if (!any) return false;
  }
  return true;
}

}  // namespace

void setHandshakeNames(SSL* ssl, HandshakeNames* names) { SSL_set_ex_data(ssl, handshakeNamesIndex(), names); }

HandshakeNames* handshakeNames(SSL* ssl) {
  return static_cast<HandshakeNames*>(SSL_get_ex_data(ssl, handshakeNamesIndex()));
}

EngineContext::EngineContext(CertStore& certStore, std::shared_ptr<HandlerQueue> handlerQueue,
                             StartOptions startOptions, const TestConfig* test)
    : certs(certStore),
      queue(std::move(handlerQueue)),
      options(std::move(startOptions)),
      budget(std::make_shared<BodyBudget>(options.bodyBudget)),
      buffers(std::make_shared<BodyBudget>(options.bufferBudget)),
      serverTls(boost::asio::ssl::context::tls_server),
      upstreamTls(boost::asio::ssl::context::tls_client),
      handshakes(options.pendingHandshakes) {
  SSL_CTX* server = serverTls.native_handle();
  bool tlsOk = modernTls(server);
  SSL_CTX_set_options(server, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_tlsext_servername_callback(server, checkName);
  SSL_CTX_set_tlsext_servername_arg(server, this);
  SSL_CTX_set_cert_cb(server, chooseLeaf, &certs);
  SSL_CTX_set_alpn_select_cb(server, chooseAlpn, nullptr);
  SSL_CTX_set_session_cache_mode(server, SSL_SESS_CACHE_OFF);

  SSL_CTX* client = upstreamTls.native_handle();
  tlsOk = modernTls(client) && tlsOk;
  boost::system::error_code ec;
  upstreamTls.set_default_verify_paths(ec);
  upstreamTls.set_verify_mode(boost::asio::ssl::verify_peer, ec);
  static const unsigned char alpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(client, alpn, sizeof alpn - 1);

  bool rootsOk = true;
  if (test) {
    testMode_ = true;
    loopbackNames_.insert(test->loopbackNames.begin(), test->loopbackNames.end());
    rootsOk = addRoots(client, test->extraRootsPem);
  }
  ready_ = rootsOk && tlsOk && certs.valid();
}

bool EngineContext::decrypts(std::string_view host) const {
  if (!decrypt.load()) return false;
  return !options.decryptHost || options.decryptHost(host);
}

bool EngineContext::wantsBody(std::string_view url) const {
  return !options.wantBody || options.wantBody(url);
}

boost::asio::any_io_executor EngineContext::helperFor(const boost::asio::any_io_executor& home) {
  const auto& homeContext = boost::asio::query(home, boost::asio::execution::context);
  std::vector<boost::asio::io_context*> others;
  for (boost::asio::io_context* ioc : iocs)
    if (static_cast<boost::asio::execution_context*>(ioc) != &homeContext) others.push_back(ioc);
  if (others.empty()) return home;
  return others[nextHelper_.fetch_add(1, std::memory_order_relaxed) % others.size()]->get_executor();
}

void EngineContext::deliver(Exchange::Kind kind, std::string url, std::string body, BudgetShare share,
                            std::string_view contentEncoding) {
  bool urgent = !contentEncoding.empty() && options.urgentBody && options.urgentBody(url);
  queue->push(Exchange{kind, std::move(url), std::move(body)}, std::move(share),
              std::string(contentEncoding), options.bodyCap, urgent);
}

void EngineContext::dropped() { queue->countDropped(); }

bool HandshakeSlots::take() {
  std::lock_guard lock(mutex_);
  if (used_ >= limit_ || !waiting_.empty()) return false;
  ++used_;
  return true;
}

void HandshakeSlots::wait(std::function<bool()> grant) {
  {
    std::lock_guard lock(mutex_);
    if (used_ < limit_ && waiting_.empty()) {
      ++used_;
    } else {
      waiting_.push_back(std::move(grant));
      return;
    }
  }
  if (!grant()) release();
}

void HandshakeSlots::release() {
  for (;;) {
    std::function<bool()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        --used_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    if (next()) return;  // the slot is the waiter's now
  }
}

void EngineContext::sessionOpened() {
  long now = liveSessions_.fetch_add(1, std::memory_order_relaxed) + 1;
  long peak = peakSessions_.load(std::memory_order_relaxed);
  while (now > peak && !peakSessions_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

long EngineContext::takePeak() {
  return peakSessions_.exchange(liveSessions_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void EngineContext::refuseName(std::string_view name) {
  if (options.refusedName) options.refusedName(name);
}

}  // namespace engine
