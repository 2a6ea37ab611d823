#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velkin::base {

std::array<std::uint8_t, 32> sha256(std::string_view data);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);
std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data);

// `n` bytes from the operating system's secure random source; throws Error
// when it fails.
std::string random_bytes(std::size_t n);
// `n_bytes` random bytes as 2 * n_bytes lower-case hexadecimal digits.
std::string random_hex(std::size_t n_bytes);

// Whether two secrets are equal, in time that depends only on their length.
// Buffers of different lengths are unequal (lengths are not secret).
bool constant_time_equal(std::string_view a, std::string_view b);

// SHA-256 over data given in pieces, for digests of concatenations.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  // The digest of everything given since construction or the last finish();
  // the hasher then starts over.
  std::array<std::uint8_t, 32> finish();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace velkin::base
