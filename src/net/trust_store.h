#pragma once

#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <string>

#include "base/mutex.h"

namespace velkin::net {

// The certificates that outbound HTTPS trusts: a CA bundle file, a CA
// directory (hashed names, read as needed) and an extra PEM bundle, any of
// them possibly absent. Loading a system bundle costs tens of milliseconds
// of CPU, too much for every connection of a client made for one exchange,
// so one loaded store is handed to every connection, and loaded again once
// one of the three paths has changed (another file, size or modification
// time). An unreadable bundle adds nothing. Thread-safe.
class TrustStore {
 public:
  // Empty paths are not used.
  TrustStore(std::string ca_file, std::string ca_dir, std::string extra_file);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The store as the files stand now, with one reference for the caller
  // (SSL_CTX_set_cert_store takes it over); null when OpenSSL cannot
  // allocate one. Peers are verified trusting intermediate certificates of
  // the store as anchors and preferring its certificates when a chain is
  // built, as libcurl sets its own stores up.
  X509_STORE* current() EXCLUDES(mu_);

  // How many times the store was loaded so far.
  int loads() const EXCLUDES(mu_);

 private:
  // What tells a changed path: its identity, size and modification time.
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    friend bool operator==(const Stamp& a, const Stamp& b) {
      return a.exists == b.exists && a.device == b.device && a.inode == b.inode &&
             a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
             a.modified.tv_nsec == b.modified.tv_nsec;
    }
  };
  static Stamp stamp(const std::string& path);
  X509_STORE* load() const;

  const std::string ca_file_, ca_dir_, extra_file_;
  mutable base::Mutex mu_;
  X509_STORE* store_ GUARDED_BY(mu_) = nullptr;
  Stamp stamps_[3] GUARDED_BY(mu_);
  int loads_ GUARDED_BY(mu_) = 0;
};

// The trust store of the process's outbound clients: the bundle and the
// directory libcurl would use by default (OpenSSL's defaults when it has
// none), and the PEM bundle named by SSL_CERT_FILE at first use, whose
// certificates are added to the system's instead of replacing them as
// OpenSSL's own handling of the variable would.
TrustStore& process_trust_store();

}  // namespace velkin::net
