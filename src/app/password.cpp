#include "app/password.h"

#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/business_errors.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/errors.h"
#include "config/patterns.h"

namespace velkin::app {

namespace {

constexpr std::string_view kHashPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";

void init_sodium() {
  // Thread-safe and idempotent; picks the vectorised code paths once.
  static const int ready = sodium_init();
  if (ready < 0) throw base::Error("password hashing unavailable");
}

// Nice value of the hashing threads. Two computations can keep both cores of
// a small machine busy; at a lower priority they still finish at full speed
// when nothing else needs the processor, while refusals, session checks and
// every other cheap answer are not made to wait behind them.
constexpr int kHashingNice = 10;

// Runs Argon2id computations on threads of their own, one per gate slot, so
// that they never queue behind each other in normal use.
class Hashers {
 public:
  Hashers() {
    for (int i = 0; i < kPasswordSlots; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Hashers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::string compute(std::function<std::string()> work) {
    std::packaged_task<std::string()> task(std::move(work));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  void run() {
    // Raising one's own nice value needs no privilege; failing leaves the
    // thread at the normal priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kHashingNice);
    for (;;) {
      std::packaged_task<std::string()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<std::string()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

Hashers& hashers() {
  static Hashers instance;
  return instance;
}

std::string b64(std::string_view bytes) {
  return base::base64_encode(bytes, false, false);
}

// The salt and key of a well-formed encoded hash of the current parameters.
struct Parsed {
  std::string salt;
  std::string key;
};

std::optional<Parsed> parse(std::string_view encoded) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= encoded.size(); ++i) {
    if (i == encoded.size() || encoded[i] == '$') {
      pieces.push_back(encoded.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() != 6 || pieces[1] != "argon2id" || pieces[2] != "v=19" ||
      pieces[3] != "m=19456,t=2,p=1") {
    return std::nullopt;
  }
  auto salt = base::base64_decode(pieces[4], false, false);
  auto key = base::base64_decode(pieces[5], false, false);
  if (!salt || !key || salt->size() != kArgon2SaltBytes || key->size() != kArgon2KeyBytes) {
    return std::nullopt;
  }
  return Parsed{std::move(*salt), std::move(*key)};
}

}  // namespace

bool password_length_ok(std::string_view password) {
  return password.size() >= kPasswordMinBytes && password.size() <= kPasswordMaxBytes;
}

std::string argon2idKey(std::string_view password, std::string_view salt) {
  init_sodium();
  if (salt.size() != kArgon2SaltBytes) throw base::Error("password hashing unavailable");
  return hashers().compute([password, salt] {
    std::string key(kArgon2KeyBytes, '\0');
    if (crypto_pwhash(reinterpret_cast<unsigned char*>(key.data()), key.size(), password.data(),
                      password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                      kArgon2Passes, std::size_t{kArgon2MemoryKiB} * 1024,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
      throw base::Error("password hashing unavailable");
    }
    return key;
  });
}

std::string passwordHash(std::string_view password) {
  const std::string salt = base::random_bytes(kArgon2SaltBytes);
  const std::string key = argon2idKey(password, salt);
  std::string encoded(kHashPrefix);
  encoded += b64(salt);
  encoded += '$';
  encoded += b64(key);
  return encoded;
}

bool passwordMatches(std::string_view password, std::string_view encoded) {
  const auto parsed = parse(encoded);
  // A malformed text still costs a full computation, over a zero salt.
  const std::string salt = parsed ? parsed->salt : std::string(kArgon2SaltBytes, '\0');
  const std::string key = argon2idKey(password, salt);
  const std::string& expected = parsed ? parsed->key : key;
  const bool equal = base::constant_time_equal(key, expected);
  return parsed.has_value() && equal;
}

std::string normalizeLogin(std::string_view login_name) {
  if (!config::is_login_name(login_name)) throw base::ErrInvalidRequest;
  std::string name(login_name);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

base::Slots& passwordGate() {
  static base::Slots gate(kPasswordSlots);
  return gate;
}

void refuse_when_gate_full(const PasswordShare& share) {
  if (share.held.load() >= share.limit || passwordGate().available() == 0)
    throw base::ErrPasswordBusy;
}

PasswordSlot::PasswordSlot(PasswordShare& share) : share_(&share) {
  int held = share.held.load();
  do {
    if (held >= share.limit) throw base::ErrPasswordBusy;
  } while (!share.held.compare_exchange_weak(held, held + 1));
  if (!passwordGate().try_take()) {
    share.held.fetch_sub(1);
    throw base::ErrPasswordBusy;
  }
}

PasswordSlot::~PasswordSlot() {
  release();
}

void PasswordSlot::release() noexcept {
  if (!held_) return;
  held_ = false;
  passwordGate().give_back();
  share_->held.fetch_sub(1);
}

}  // namespace velkin::app
