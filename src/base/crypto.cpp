/*
 * Wraps OpenSSL for one-shot and incremental SHA-256, HMAC-SHA-256, secure random bytes and
 * constant-time comparison. Every OpenSSL failure becomes a base::Error with a fixed text. The
 * contexts are owned by unique_ptrs with custom deleters, so they are freed when a call throws.
 * The HMAC algorithm object is fetched once and shared, while each hmac_sha256 call makes its own
 * context.
 */
#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/encoding.h"
#include "base/errors.h"

namespace velkin::base {

namespace {

struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// Views the digest's bytes as text so that hex_encode can take them; the view is valid only while
// the array lives.
std::string_view as_text(const std::array<std::uint8_t, 32>& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// Fetched once: the algorithm object is immutable and safe to share.
EVP_MAC* hmac_algorithm() {
  // A function-local static is initialised once, even under concurrent first calls; if the fetch
  // fails it stays null and every later call throws.
  static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) throw Error("HMAC unavailable");
  return mac.get();
}

}  // namespace

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const {
  EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 failed");
  }
}

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) throw Error("SHA-256 failed");
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  // Re-initialising right after the final step makes the hasher start over, so the same object
  // serves the next digest.
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), nullptr) != 1 ||
      EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 failed");
  }
  return digest;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  if (EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 failed");
  }
  return digest;
}

std::string sha256_hex(std::string_view data) {
  return hex_encode(as_text(sha256(data)));
}

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac_algorithm()));
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  // An empty key is valid HMAC but OpenSSL wants a non-null pointer for it.
  static constexpr unsigned char kEmpty = 0;
  const auto* key_bytes =
      key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  std::array<std::uint8_t, 32> mac{};
  std::size_t length = 0;
  // Each step must succeed and the output must be exactly 32 bytes, or the call throws.
  if (!ctx || EVP_MAC_init(ctx.get(), key_bytes, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(ctx.get(), mac.data(), &length, mac.size()) != 1 || length != mac.size()) {
    throw Error("HMAC-SHA-256 failed");
  }
  return mac;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(out.data());
  while (n > 0) {
    // RAND_bytes takes an int length, so requests above INT_MAX are filled in chunks; n of 0
    // returns an empty string without calling it.
    const std::size_t chunk = std::min<std::size_t>(n, INT_MAX);
    if (RAND_bytes(cursor, static_cast<int>(chunk)) != 1) throw Error("random source failed");
    cursor += chunk;
    n -= chunk;
  }
  return out;
}

std::string random_hex(std::size_t n_bytes) {
  return hex_encode(random_bytes(n_bytes));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Differing lengths return at once.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velkin::base
