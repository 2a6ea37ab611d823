#include "net/trust_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

namespace velkin::net {

TrustStore::TrustStore(std::string ca_file, std::string ca_dir, std::string extra_file)
    : ca_file_(std::move(ca_file)),
      ca_dir_(std::move(ca_dir)),
      extra_file_(std::move(extra_file)) {}

TrustStore::~TrustStore() {
  X509_STORE_free(store_);
}

TrustStore::Stamp TrustStore::stamp(const std::string& path) {
  Stamp s;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  return s;
}

X509_STORE* TrustStore::load() const {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // A missing or unreadable location adds nothing; the peer is then not
  // trusted, which is the failure to report.
  if (!ca_file_.empty()) X509_STORE_load_file(store, ca_file_.c_str());
  if (!ca_dir_.empty()) X509_STORE_load_path(store, ca_dir_.c_str());
  // Another file's certificates are added, not loaded in place of these; a
  // certificate already there is no failure.
  if (!extra_file_.empty()) X509_STORE_load_file(store, extra_file_.c_str());
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  return store;
}

X509_STORE* TrustStore::current() {
  // Stamped before loading: a file that changes while it is read differs
  // from its stamp at the next call and is read again.
  const Stamp now[3] = {stamp(ca_file_), stamp(ca_dir_), stamp(extra_file_)};
  base::MutexLock lock(mu_);
  if (store_ == nullptr ||
      !(now[0] == stamps_[0] && now[1] == stamps_[1] && now[2] == stamps_[2])) {
    X509_STORE* fresh = load();
    if (fresh == nullptr) return nullptr;
    X509_STORE_free(store_);
    store_ = fresh;
    for (int i = 0; i < 3; ++i) stamps_[i] = now[i];
    ++loads_;
  }
  return X509_STORE_up_ref(store_) == 1 ? store_ : nullptr;
}

int TrustStore::loads() const {
  base::MutexLock lock(mu_);
  return loads_;
}

TrustStore& process_trust_store() {
  static TrustStore store = [] {
    std::string file, dir;
    // The locations libcurl was built to use; OpenSSL's when it has none,
    // since a store without any would trust nothing.
    if (CURL* probe = curl_easy_init()) {
      char* default_file = nullptr;
      char* default_dir = nullptr;
      curl_easy_getinfo(probe, CURLINFO_CAINFO, &default_file);
      curl_easy_getinfo(probe, CURLINFO_CAPATH, &default_dir);
      if (default_file != nullptr) file = default_file;
      if (default_dir != nullptr) dir = default_dir;
      curl_easy_cleanup(probe);
    }
    if (file.empty() && dir.empty()) {
      file = X509_get_default_cert_file();
      dir = X509_get_default_cert_dir();
    }
    const char* extra = std::getenv("SSL_CERT_FILE");
    return TrustStore(std::move(file), std::move(dir), extra != nullptr ? extra : "");
  }();
  return store;
}

}  // namespace velkin::net
