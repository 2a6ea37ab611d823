// One Argon2id key of the stored-password parameters (m=19456 KiB, t=2,
// p=1, 16-byte salt, 32-byte key) from libargon2 and from libsodium, so that
// the faster one can serve the password hashes.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view kPassword = "correct horse battery";
constexpr std::array<unsigned char, 16> kSalt = {1, 2,  3,  4,  5,  6,  7,  8,
                                                 9, 10, 11, 12, 13, 14, 15, 16};

void Libargon2(benchmark::State& state) {
  std::array<unsigned char, 32> key{};
  for (auto _ : state) {
    if (argon2id_hash_raw(2, 19456, 1, kPassword.data(), kPassword.size(), kSalt.data(),
                          kSalt.size(), key.data(), key.size()) != ARGON2_OK) {
      state.SkipWithError("argon2id_hash_raw failed");
    }
    benchmark::DoNotOptimize(key);
  }
}

void Libsodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  std::array<unsigned char, 32> key{};
  for (auto _ : state) {
    if (crypto_pwhash(key.data(), key.size(), kPassword.data(), kPassword.size(), kSalt.data(), 2,
                      std::size_t{19456} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
      state.SkipWithError("crypto_pwhash failed");
    }
    benchmark::DoNotOptimize(key);
  }
}

BENCHMARK(Libargon2)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Libsodium)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
