#include "net/http_tls.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "net/http_wire.h"

namespace velkin::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using wire::system_text;

constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// ---- TLS files ----

std::string read_whole_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) throw base::Error("open " + path + ": " + system_text(std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get()))
    throw base::Error("read " + path + ": " + system_text(std::strerror(errno)));
  return out;
}

std::vector<std::string> pem_block_types(std::string_view pem) {
  std::vector<std::string> types;
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (auto pos = pem.find(kBegin); pos != std::string_view::npos; pos = pem.find(kBegin, pos)) {
    pos += kBegin.size();
    const auto end = pem.find("-----", pos);
    if (end == std::string_view::npos) break;
    types.emplace_back(pem.substr(pos, end - pos));
  }
  return types;
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

void check_pem_inputs(const std::string& cert, const std::string& key) {
  const auto cert_types = pem_block_types(cert);
  if (cert_types.empty())
    throw base::Error("tls: failed to find any PEM data in certificate input");
  if (std::find(cert_types.begin(), cert_types.end(), "CERTIFICATE") == cert_types.end()) {
    if (cert_types.size() == 1 && cert_types[0].ends_with("PRIVATE KEY")) {
      throw base::Error(
          "tls: found a key rather than a certificate in the PEM for the certificate");
    }
    throw base::Error(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        list_text(cert_types));
  }
  const auto key_types = pem_block_types(key);
  if (key_types.empty()) throw base::Error("tls: failed to find any PEM data in key input");
  const bool has_key = std::any_of(key_types.begin(), key_types.end(), [](const std::string& t) {
    return t == "PRIVATE KEY" || t.ends_with(" PRIVATE KEY");
  });
  if (!has_key) {
    if (key_types.size() == 1 && key_types[0] == "CERTIFICATE") {
      throw base::Error(
          "tls: found a certificate rather than a key in the PEM for the private key");
    }
    throw base::Error(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: " +
        list_text(key_types));
  }
}

// Offers HTTP/1.1 only; a client that proposes nothing we speak goes on
// without ALPN.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  static const unsigned char kOurs[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kOurs, sizeof kOurs - 1, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::unique_ptr<ssl::context> load_tls(const std::string& cert_file, const std::string& key_file) {
  const std::string cert = read_whole_file(cert_file);
  const std::string key = read_whole_file(key_file);
  check_pem_inputs(cert, key);
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* handle = ctx->native_handle();
  SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
  // Below TLS 1.3 only forward-secret key exchanges with AEAD ciphers; the
  // TLS 1.3 suites are all of that kind already.
  if (SSL_CTX_set_cipher_list(handle, kTls12Suites) != 1) {
    throw base::Error("tls: no usable cipher suites");
  }
  error_code ec;
  ctx->use_certificate_chain(asio::buffer(cert), ec);
  if (ec) throw base::Error("tls: failed to parse certificate: " + ec.message());
  ctx->use_private_key(asio::buffer(key), ssl::context::pem, ec);
  if (ec) throw base::Error("tls: failed to parse private key");
  if (SSL_CTX_check_private_key(handle) != 1) {
    throw base::Error("tls: private key does not match public key");
  }
  SSL_CTX_set_alpn_select_cb(handle, &select_alpn, nullptr);
  return ctx;
}

}  // namespace velkin::net
