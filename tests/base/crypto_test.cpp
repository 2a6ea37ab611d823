/*
 * Checks the hashing, message authentication, random and comparison helpers against fixed expected
 * outputs and simple properties. Tables of known inputs drive one-shot and streaming SHA-256,
 * HMAC-SHA-256 and constant_time_equal. The random tests check sizes, the hex alphabet, and that
 * repeated draws differ. Digests are compared as lowercase hex text, so a mismatch prints
 * readably.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"

namespace velkin::base {
namespace {

std::string hex(const std::array<std::uint8_t, 32>& digest) {
  return hex_encode({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

struct Vector {
  std::string input, digest;
};

const Vector kSha256[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(Crypto, Sha256KnownVectors) {
  for (const auto& v : kSha256) {
    SCOPED_TRACE(v.input);
    EXPECT_EQ(hex(sha256(v.input)), v.digest);
    EXPECT_EQ(sha256_hex(v.input), v.digest);
  }
  // The explicit length 3 keeps the NUL inside the string. The first check asks for a repeatable
  // result, and the next one fails if hashing stopped at the NUL and saw only "a".
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(Crypto, StreamingSha256MatchesOneShotAndStartsOver) {
  Sha256 h;
  for (const auto& v : kSha256) {
    SCOPED_TRACE(v.input);
    const std::string_view in = v.input;
    // Each input is split into its first third and the rest, with an empty update between them, so
    // neither chunk boundaries nor zero-length updates may change the digest. For the 56-character
    // input the split falls at 18; for the empty input both pieces are empty.
    h.update(in.substr(0, in.size() / 3));
    h.update("");
    h.update(in.substr(in.size() / 3));
    EXPECT_EQ(hex(h.finish()), v.digest);
  }
  // The same object is reused across rows, so finish must leave it ready to start over. A finish
  // with no update since then must give the empty-input digest from the first row.
  EXPECT_EQ(hex(h.finish()), kSha256[0].digest);
}

TEST(Crypto, HmacSha256KnownVectors) {
  struct Case {
    std::string key, data, mac;
  };
  const Case cases[] = {
      // RFC 4231 test case 2.
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // RFC 4231 test case 6: a key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac);
  }
}

TEST(Crypto, RandomBytesHaveTheAskedSizeAndDiffer) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(33).size(), 33u);
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) seen.insert(random_bytes(16));
  EXPECT_EQ(seen.size(), 8u);

  const std::string h = random_hex(16);
  // The argument counts bytes, not digits, so 16 gives 32 characters, all from the lowercase hex
  // alphabet.
  ASSERT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(random_hex(16), h);
  EXPECT_EQ(random_hex(0), "");
}

TEST(Crypto, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"secret", "secreT", false},
      {"Secret", "secret", false},
      {"secret", "secret2", false},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace velkin::base
