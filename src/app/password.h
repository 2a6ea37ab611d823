#pragma once

#include <string>
#include <string_view>

#include "base/thread_pool.h"

namespace velkin::app {

// Argon2id parameters of every stored password: fixed, because a stored hash
// with other parameters never matches.
inline constexpr int kArgon2MemoryKiB = 19456;
inline constexpr int kArgon2Passes = 2;
inline constexpr std::size_t kArgon2SaltBytes = 16;
inline constexpr std::size_t kArgon2KeyBytes = 32;
// "$argon2id$v=19$m=19456,t=2,p=1$" + 22 salt + "$" + 43 key characters.
inline constexpr std::size_t kPasswordHashLength = 97;

// Password length bounds in bytes (not characters).
inline constexpr std::size_t kPasswordMinBytes = 8;
inline constexpr std::size_t kPasswordMaxBytes = 128;
bool password_length_ok(std::string_view password);

// The raw Argon2id key of `password` under the fixed parameters and a
// 16-byte salt. One full computation; throws base::Error when the library
// fails (out of memory). Thread-safe.
std::string argon2idKey(std::string_view password, std::string_view salt);

// A new encoded hash with a fresh random salt:
// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<key>" in standard base64 without
// padding, 97 characters. Throws base::Error when the random source or the
// library fails.
std::string passwordHash(std::string_view password);

// Whether `encoded` is a well-formed hash of the current parameters whose key
// is that of `password`. Always costs one full computation, for malformed or
// empty texts too, so that callers cannot be told apart by timing.
bool passwordMatches(std::string_view password, std::string_view encoded);

// The stored form of a login name: 4 to 32 of A-Z a-z 0-9 _, lower-cased.
// Throws ErrInvalidRequest otherwise.
std::string normalizeLogin(std::string_view login_name);

// The process-wide gate of password work: two slots shared by every App.
base::Slots& passwordGate();

// One gate slot, taken without waiting (ErrPasswordBusy when both are in
// use) and given back by release() or at the end of the scope, whichever
// comes first. An operation may give it back as soon as its last Argon2id
// computation is done. Not shareable between threads.
class PasswordSlot {
 public:
  PasswordSlot();
  ~PasswordSlot();
  PasswordSlot(const PasswordSlot&) = delete;
  PasswordSlot& operator=(const PasswordSlot&) = delete;
  void release() noexcept;

 private:
  bool held_ = true;
};

}  // namespace velkin::app
