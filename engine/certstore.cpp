#include "engine/certstore.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace engine {

namespace {

constexpr long rootDays = 3650;
constexpr long leafDays = 365;  // clients refuse leaves valid for more than 397 days

std::string readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes through a fresh file of the given mode under a name of its own and renames it into place,
// so a reader never sees half a key and the key is never readable by others, not even for a moment.
bool writeFileAtomic(const std::filesystem::path& path, const std::string& data, mode_t mode) {
  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// An exclusive lock on a file beside the root, held while the root is read or made: engines of
// one run directory that start together (the window's, the replay window's, the command line's)
// then all sign with the root on disk instead of each making one. Without a writable folder there
// is nothing to share and no lock.
class RootLock {
 public:
  explicit RootLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~RootLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
  }
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

 private:
  int fd_;
};

EVP_PKEY* makeKey() { return EVP_EC_gen("P-256"); }

bool setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;  // keep the serial positive
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio && PEM_write_bio_X509(bio, cert) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  return out;
}

std::string pemOfKey(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  return out;
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

CertStore::CertStore(const std::filesystem::path& binDir, std::size_t leafCap)
    : certPath_(binDir / rootCertName), keyPath_(binDir / rootKeyName), leafCap_(leafCap) {
  std::error_code ec;
  std::filesystem::create_directories(binDir, ec);
  {
    RootLock lock(binDir / rootLockName);
    if (!load()) create();
  }
  leafKey_ = makeKey();
}

CertStore::~CertStore() {
  for (auto& [host, entry] : leaves_) X509_free(entry.cert);
  X509_free(rootCert_);
  EVP_PKEY_free(rootKey_);
  EVP_PKEY_free(leafKey_);
}

bool CertStore::load() {
  std::string certText = readWhole(certPath_);
  std::string keyText = readWhole(keyPath_);
  if (certText.empty() || keyText.empty()) return false;
  BIO* certBio = BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size()));
  BIO* keyBio = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO_free(keyBio);
  const bool ok = cert && key && X509_check_private_key(cert, key) == 1 &&
                  X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
  if (!adoptRoot(cert, key, ok)) return false;
  // A key left readable by others (copied in by hand, say) is closed up again.
  struct stat st {};
  if (::stat(keyPath_.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(keyPath_.c_str(), 0600);
  written_ = true;
  return true;
}

bool CertStore::adoptRoot(X509* cert, EVP_PKEY* key, bool ok) {
  if (!ok) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return false;
  }
  rootCert_ = cert;
  rootKey_ = key;
  rootPem_ = pemOf(cert);
  return true;
}

bool CertStore::create() {
  EVP_PKEY* key = makeKey();
  X509* cert = X509_new();
  bool ok = key && cert && X509_set_version(cert, 2) == 1 && setRandomSerial(cert);
  if (ok) {
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Fetchora"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Fetchora Root"), -1, -1, 0);
    ok = X509_set_issuer_name(cert, name) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert), -86400) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert), rootDays * 86400) != nullptr &&
         X509_set_pubkey(cert, key) == 1 &&
         addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExtension(cert, cert, NID_subject_key_identifier, "hash") &&
         X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (!adoptRoot(cert, key, ok)) return false;
  // The key goes first: a root certificate on disk always has its key beside it.
  written_ = writeFileAtomic(keyPath_, pemOfKey(key), 0600) &&
             writeFileAtomic(certPath_, rootPem_, 0644);
  return true;
}

X509* CertStore::makeLeaf(const std::string& host) {
  X509* cert = X509_new();
  bool ok = cert && leafKey_ && X509_set_version(cert, 2) == 1 && setRandomSerial(cert);
  if (ok) {
    X509_NAME* name = X509_get_subject_name(cert);
    std::string cn = host.substr(0, 64);  // the common name has a length limit; the SAN has not
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    std::string san = (isIpLiteral(host) ? "IP:" : "DNS:") + host;
    ok = X509_set_issuer_name(cert, X509_get_subject_name(rootCert_)) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert), -86400) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert), leafDays * 86400) != nullptr &&
         X509_set_pubkey(cert, leafKey_) == 1 &&
         addExtension(cert, rootCert_, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert, rootCert_, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert, rootCert_, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert, rootCert_, NID_subject_alt_name, san.c_str()) &&
         addExtension(cert, rootCert_, NID_authority_key_identifier, "keyid:always") &&
         X509_sign(cert, rootKey_, EVP_sha256()) > 0;
  }
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

bool CertStore::useLeaf(SSL* ssl, const std::string& rawHost) {
  if (!valid() || !leafKey_ || rawHost.empty() || rawHost.size() > 253) return false;
  for (char c : rawHost) {
    // Host names here come from the peer; only name characters may reach the certificate text.
    bool fine = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':';
    if (!fine) return false;
  }
  std::string host = rawHost;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  X509* cert = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = leaves_.find(host);
    if (it != leaves_.end()) {
      order_.splice(order_.begin(), order_, it->second.place);
      cert = it->second.cert;
      X509_up_ref(cert);
    }
  }
  if (!cert) {
    cert = makeLeaf(host);
    if (!cert) return false;
    std::lock_guard lock(mutex_);
    if (leaves_.find(host) == leaves_.end()) {
      order_.push_front(host);
      X509_up_ref(cert);
      leaves_.emplace(host, Entry{cert, order_.begin()});
      while (leaves_.size() > leafCap_) {
        auto last = leaves_.find(order_.back());
        X509_free(last->second.cert);
        leaves_.erase(last);
        order_.pop_back();
      }
    }
  }
  bool ok = SSL_use_certificate(ssl, cert) == 1 && SSL_use_PrivateKey(ssl, leafKey_) == 1 &&
            SSL_add1_chain_cert(ssl, rootCert_) == 1;
  X509_free(cert);
  return ok;
}

std::size_t CertStore::cachedLeaves() const {
  std::lock_guard lock(mutex_);
  return leaves_.size();
}

}  // namespace engine
