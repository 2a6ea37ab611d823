/*
 * Builds throwaway certificates with OpenSSL. new_key makes an EC P-256 or RSA-2048 key,
 * new_certificate fills in and signs a v3 certificate, and make_test_certificates chains them:
 * first a self-signed CA, then a localhost server certificate signed by the CA key, after which
 * all three are written as PEM files. Every OpenSSL object is held in a unique_ptr whose Deleter
 * calls the matching free function, so an exception from ensure still releases everything built so
 * far.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace velkin::testing {
namespace {

// The free function is a non-type template parameter, so each alias below gets a stateless deleter
// with no stored pointer.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

void ensure(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// The CA key always uses this default, since make_test_certificates calls new_key() with no
// argument.
Key new_key(KeyKind kind = KeyKind::Ec) {
  Key key(kind == KeyKind::Ec ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                              : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
  ensure(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving the context both issuer and subject lets "hash" and "keyid:always" be computed from the
  // right certificates' keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  ensure(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// A certificate for `subject_cn` and `key`, signed by `issuer` with
// `issuer_key` (itself when both are null).
Cert new_certificate(const char* subject_cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                     bool is_ca) {
  Cert cert(X509_new());
  ensure(cert != nullptr, "certificate");
  ensure(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  unsigned char serial[16];
  ensure(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the 16 random bytes a positive DER integer.
  serial[0] &= 0x7f;  // positive
  std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  ensure(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr,
         "serial");
  // Backdating by an hour lets a verifier whose clock runs slightly behind still accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Velkin test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject_cn), -1, -1, 0);
  // With no issuer the certificate signs itself, so its issuer name becomes its own subject name.
  X509* signer = issuer ? issuer : cert.get();
  ensure(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  // The public key must be set before the extensions, because the subject key identifier "hash" is
  // derived from it.
  ensure(X509_set_pubkey(cert.get(), key) == 1, "public key");
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // This copies the issuer's subject key identifier, which the CA received when it was built
    // with the "hash" extension.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    // RSA keys may also carry the key exchange of suites without forward
    // secrecy, which clients then accept from the certificate's side.
    add_extension(cert.get(), signer, NID_key_usage,
                  EVP_PKEY_is_a(key, "RSA") ? "critical,digitalSignature,keyEncipherment"
                                            : "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name,
                  "DNS:localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1");
  }
  // A null issuer_key means self-signing with the certificate's own key.
  ensure(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

Bio open_for_writing(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "w"));
  ensure(bio != nullptr, "cannot write PEM file");
  return bio;
}

}  // namespace

TestCertificates make_test_certificates(const std::string& dir, KeyKind server_key_kind) {
  Key ca_key = new_key();
  Cert ca = new_certificate("Velkin test CA", ca_key.get(), nullptr, nullptr, true);
  Key server_key = new_key(server_key_kind);
  Cert server = new_certificate("localhost", server_key.get(), ca.get(), ca_key.get(), false);

  TestCertificates out{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  // Each temporary BIO is freed at the end of its statement, which flushes and closes its file;
  // the key is written without a cipher, so it is unencrypted.
  ensure(PEM_write_bio_X509(open_for_writing(out.ca_file).get(), ca.get()) == 1, "CA PEM");
  ensure(PEM_write_bio_X509(open_for_writing(out.cert_file).get(), server.get()) == 1,
         "certificate PEM");
  ensure(PEM_write_bio_PrivateKey(open_for_writing(out.key_file).get(), server_key.get(), nullptr,
                                  nullptr, 0, nullptr, nullptr) == 1,
         "key PEM");
  return out;
}

}  // namespace velkin::testing
