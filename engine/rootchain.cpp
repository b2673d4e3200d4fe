#include "engine/rootchain.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace engine {

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert fromDer(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  Cert cert(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
  // Bytes behind the certificate would make two readers see two different things.
  if (cert && bytes != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  return cert;
}

Cert fromPem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return nullptr;
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string toDer(X509* cert) {
  unsigned char* out = nullptr;
  const int length = i2d_X509(cert, &out);
  if (length <= 0) return {};
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

}  // namespace

bool chainEndsInRoot(const std::vector<std::string>& chainDer, std::string_view rootPem,
                     std::string_view host) {
  if (chainDer.size() < 2 || host.empty()) return false;
  const Cert root = fromPem(rootPem);
  if (!root || chainDer.back() != toDer(root.get())) return false;
  const Cert leaf = fromDer(chainDer.front());
  if (!leaf) return false;

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> between(
      sk_X509_new_null(), [](STACK_OF(X509)* certs) { sk_X509_pop_free(certs, X509_free); });
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          &X509_STORE_CTX_free);
  if (!store || !between || !context || X509_STORE_add_cert(store.get(), root.get()) != 1) return false;
  for (std::size_t i = 1; i + 1 < chainDer.size(); ++i) {
    Cert middle = fromDer(chainDer[i]);
    if (!middle || sk_X509_push(between.get(), middle.get()) == 0) return false;
    middle.release();
  }
  if (X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), between.get()) != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Only the root given here is trusted: no system store, no partial chains.
  const std::string name(host);
  const bool ipLiteral = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  if (!ipLiteral && X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1) return false;
  return X509_verify_cert(context.get()) == 1;
}

}  // namespace engine
