#pragma once

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace engine {

// The engine's certificate authority: a root made once per machine and kept in the run directory's
// Bin/, and leaf certificates for intercepted hosts made on demand and cached with a cap.
class CertStore {
 public:
  static constexpr const char* rootCertName = "fetchora-root.crt";
  static constexpr const char* rootKeyName = "fetchora-root.key";
  static constexpr const char* rootLockName = "fetchora-root.lock";

  // Loads the root from binDir, or makes a new one and writes it there (key mode 0600), both under
  // an exclusive lock on binDir/fetchora-root.lock, so that every store of one folder holds the
  // root on disk. When the files cannot be written the new root lives in memory only and
  // written() is false.
  explicit CertStore(const std::filesystem::path& binDir, std::size_t leafCap = 512);
  ~CertStore();
  CertStore(const CertStore&) = delete;
  CertStore& operator=(const CertStore&) = delete;

  bool valid() const { return rootCert_ != nullptr && rootKey_ != nullptr; }
  bool written() const { return written_; }
  std::filesystem::path certificatePath() const { return certPath_; }
  std::string rootPem() const { return rootPem_; }
  X509* root() const { return rootCert_; }

  // Puts a leaf for host (a DNS name or an IP literal) and the root as chain onto ssl.
  bool useLeaf(SSL* ssl, const std::string& host);
  std::size_t cachedLeaves() const;

 private:
  bool load();
  bool create();
  // Takes cert and key as the root when ok; frees both (either may be null) otherwise.
  bool adoptRoot(X509* cert, EVP_PKEY* key, bool ok);
  X509* makeLeaf(const std::string& host);

  std::filesystem::path certPath_;
  std::filesystem::path keyPath_;
  X509* rootCert_ = nullptr;
  EVP_PKEY* rootKey_ = nullptr;
  EVP_PKEY* leafKey_ = nullptr;  // one key for every leaf keeps making them cheap
  std::string rootPem_;
  bool written_ = false;

  std::size_t leafCap_;
  mutable std::mutex mutex_;
  std::list<std::string> order_;  // most recently used first
  struct Entry {
    X509* cert;
    std::list<std::string>::iterator place;
  };
  std::unordered_map<std::string, Entry> leaves_;
};

}  // namespace engine
