#pragma once

#include <atomic>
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
// 16-byte salt. One full computation, run on one of two hashing threads of
// lower CPU priority while the caller waits; throws base::Error when the
// library fails (out of memory). Thread-safe.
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
inline constexpr int kPasswordSlots = 2;

// One App's hold on the gate. An App that shares the process with others may
// hold one slot at a time, so that however busy it is, the other slot stays
// free for the rest; the process's only App may hold both.
struct PasswordShare {
  // How many slots the App may hold at once; set before its service is
  // shared.
  int limit = kPasswordSlots;
  std::atomic<int> held{0};
};

// ErrPasswordBusy when no slot is free for the App at this moment. Operations
// look before they count an attempt, so that a full gate refuses at once and
// counts nothing; they take the slot itself only around their computations.
void refuse_when_gate_full(const PasswordShare& share);

// One gate slot, taken for the App without waiting (ErrPasswordBusy when
// none is free for it) and given back by release() or at the end of the
// scope, whichever comes first. Held only around Argon2id computations. Not
// shareable between threads.
class PasswordSlot {
 public:
  explicit PasswordSlot(PasswordShare& share);
  ~PasswordSlot();
  PasswordSlot(const PasswordSlot&) = delete;
  PasswordSlot& operator=(const PasswordSlot&) = delete;
  void release() noexcept;

 private:
  PasswordShare* share_;
  bool held_ = true;
};

// Runs `work` (its Argon2id computations) holding one of the App's gate
// slots; ErrPasswordBusy at once when none is free for it.
template <class F>
auto with_password_slot(PasswordShare& share, F&& work) {
  PasswordSlot slot(share);
  return work();
}

}  // namespace velkin::app
