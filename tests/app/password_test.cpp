/*
 * Checks the password module against libargon2 called directly. The module's raw argon2id key and
 * its encoded hash must equal what the library computes with the same parameters. A malformed
 * hash, or one with other parameters, must fail, and only after a full computation. The
 * login-name, password-length and slot-gate rules are pinned case by case. The gate test builds
 * PasswordShare and PasswordSlot objects by hand and reads the process-wide gate through
 * passwordGate(), so each case must give back every slot it took before the next case starts.
 */
#include "app/password.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts_fixture.h"
#include "base/business_errors.h"
#include "base/encoding.h"

namespace velkin::app {
namespace {

// A fixed 16-byte salt, so both libraries hash the same input; 16 bytes are the 22 unpadded base64
// characters that the hash tests slice out of an encoding.
const std::string kSalt = "0123456789abcdef";

std::string libargon2_key(std::string_view password, std::string_view salt) {
  // The reference key uses t=2, m=19456 KiB, p=1 and 32 output bytes, the parameters the encoded
  // prefix below names. A status other than ARGON2_OK fails the test but still returns the
  // zero-filled key.
  std::string key(32, '\0');
  EXPECT_EQ(argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt.data(),
                              salt.size(), key.data(), key.size()),
            ARGON2_OK);
  return key;
}

TEST(ArgonTest, BothLibrariesGiveByteIdenticalKeysForTheSameSalt) {
  // Covers the empty password and one with arbitrary non-ASCII bytes; hex encoding makes a
  // mismatch readable in the failure message.
  for (std::string_view password : {"", "password", "\xe5\xaf\x86\xe7\xa0\x81 with bytes \xff"}) {
    EXPECT_EQ(base::hex_encode(argon2idKey(password, kSalt)),
              base::hex_encode(libargon2_key(password, kSalt)))
        << password;
  }
}

TEST(PasswordTest, HashIsTheFixedNinetySevenCharacterEncoding) {
  // Layout traced: 31 characters of parameters, then 22 of unpadded base64 salt (16 bytes), then
  // one '$' at index 53, then 43 characters of key (32 bytes). That gives 31 + 22 + 1 + 43 = 97.
  const std::string encoded = passwordHash("password1");
  ASSERT_EQ(encoded.size(), kPasswordHashLength);
  EXPECT_EQ(encoded.substr(0, 31), "$argon2id$v=19$m=19456,t=2,p=1$");
  // The salt is decoded back so the key can be recomputed independently with libargon2 and
  // compared with the encoding's tail.
  const auto salt = base::base64_decode(encoded.substr(31, 22), false, false);
  ASSERT_TRUE(salt);
  EXPECT_EQ(encoded.substr(54),
            base::base64_encode(libargon2_key("password1", *salt), false, false));
  EXPECT_NE(passwordHash("password1"), encoded);  // fresh salt
  EXPECT_TRUE(passwordMatches("password1", encoded));
  EXPECT_FALSE(passwordMatches("password2", encoded));
}

// A hash encoded by libargon2 itself with the same parameters is accepted, so both encodings
// agree. The 128-byte buffer holds the 97 characters plus the terminating NUL.
TEST(PasswordTest, LibraryEncodingOfTheSameParametersMatches) {
  char encoded[128];
  ASSERT_EQ(argon2id_hash_encoded(2, 19456, 1, "password1", 9, kSalt.data(), kSalt.size(), 32,
                                  encoded, sizeof encoded),
            ARGON2_OK);
  EXPECT_TRUE(passwordMatches("password1", encoded));
}

TEST(PasswordTest, MalformedOrOtherParameterHashesNeverMatchYetCostAComputation) {
  char other_memory[128];
  ASSERT_EQ(argon2id_hash_encoded(2, 65536, 1, "password1", 9, kSalt.data(), kSalt.size(), 32,
                                  other_memory, sizeof other_memory),
            ARGON2_OK);
  const std::string good = passwordHash("password1");
  const std::string salt = good.substr(31, 22);
  const std::string key = good.substr(54);
  // Each case breaks one part of a good hash: the memory parameter (65536 instead of 19456), the
  // variant (argon2i), the version (16), a trailing '$', a padded salt, a 20-character salt, or a
  // 42-character key.
  const std::string cases[] = {
      "",
      other_memory,
      "$argon2i$v=19$m=19456,t=2,p=1$" + salt + "$" + key,
      "$argon2id$v=16$m=19456,t=2,p=1$" + salt + "$" + key,
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + key + "$",
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "==$" + key,
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt.substr(0, 20) + "$" + key,
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + key.substr(0, 42),
  };
  for (const std::string& encoded : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(passwordMatches("password1", encoded)) << encoded;
    // An early return would take microseconds; one computation takes tens
    // of milliseconds.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5)) << encoded;
  }
}

TEST(PasswordTest, LoginNamesAreFourToThirtyTwoWordCharactersLowerCased) {
  struct Case {
    std::string name;
    std::optional<std::string> normalised;
  };
  // Names of 3 or 33 characters fall outside the 4 to 32 range. A hyphen, a space, a multi-byte
  // character or an empty name is refused with ErrInvalidRequest. Accepted names come back
  // lower-cased.
  const Case cases[] = {
      {"abc", std::nullopt},
      {"abcd", "abcd"},
      {std::string(32, 'Z'), std::string(32, 'z')},
      {std::string(33, 'a'), std::nullopt},
      {"Player_01", "player_01"},
      {"play-er", std::nullopt},
      {"player 1", std::nullopt},
      {"pl\xc3\xa4yer", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.normalised) {
      EXPECT_EQ(normalizeLogin(c.name), *c.normalised);
    } else {
      EXPECT_EQ(outcome([&] { normalizeLogin(c.name); }), code(base::ErrInvalidRequest)) << c.name;
    }
  }
}

TEST(PasswordTest, PasswordsAreEightToOneHundredTwentyEightBytes) {
  EXPECT_FALSE(password_length_ok(std::string(7, 'p')));
  EXPECT_TRUE(password_length_ok(std::string(8, 'p')));
  EXPECT_TRUE(password_length_ok(std::string(128, 'p')));
  EXPECT_FALSE(password_length_ok(std::string(129, 'p')));
  // Four two-byte characters are eight bytes.
  EXPECT_TRUE(password_length_ok("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"));
  EXPECT_FALSE(password_length_ok("\xc3\xa4\xc3\xa4\xc3\xa4p"));
}

TEST(PasswordTest, GateSlotsGoToAppsByTheirShare) {
  // The process's only App may hold both slots; Apps that share the process
  // hold one each at most, so one App's work never takes the other's slot.
  struct Case {
    const char* name;
    int limit;      // the asking App's share
    int own;        // slots it already holds
    int others;     // slots held by other Apps
    bool may_take;  // whether it gets one more
  };
  // The bound check and the slot constructor must agree, so each case runs both. Trace of "shared,
  // another App holding one": the limit is 1, the asking App holds 0 and one other slot is taken.
  // The other of the two slots is free and within the share, so it is granted.
  const Case cases[] = {
      {"alone, holding one", kPasswordSlots, 1, 0, true},
      {"alone, holding both", kPasswordSlots, 2, 0, false},
      {"shared, holding one", 1, 1, 0, false},
      {"shared, another App holding one", 1, 0, 1, true},
      {"shared, two other Apps holding one each", 1, 0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PasswordShare asking;
    asking.limit = c.limit;
    std::vector<std::unique_ptr<PasswordShare>> others;
    std::vector<std::unique_ptr<PasswordSlot>> held;
    // The asking App's slots count against its own share. Each other App gets a fresh share with
    // limit 1, so its slot only fills the gate.
    for (int i = 0; i < c.own; ++i) held.push_back(std::make_unique<PasswordSlot>(asking));
    for (int i = 0; i < c.others; ++i) {
      others.push_back(std::make_unique<PasswordShare>());
      others.back()->limit = 1;
      held.push_back(std::make_unique<PasswordSlot>(*others.back()));
    }
    const std::string expected = c.may_take ? "ok" : code(base::ErrPasswordBusy);
    EXPECT_EQ(outcome([&] { refuse_when_gate_full(asking); }), expected);
    // An accepted one_more is destroyed when the lambda returns, so asking.held is back at c.own
    // whether or not the slot was granted.
    EXPECT_EQ(outcome([&] { PasswordSlot one_more(asking); }), expected);
    EXPECT_EQ(asking.held, c.own) << "a refused slot is not counted";
    held.front()->release();
    // A second release must not return a second slot, so the gate rises by exactly one.
    held.front()->release();  // once only
    EXPECT_EQ(passwordGate().available(), kPasswordSlots - c.own - c.others + 1);
    // Destroying every remaining slot, including the one already released, brings the gate back to
    // full without counting anything twice.
    held.clear();
    EXPECT_EQ(passwordGate().available(), kPasswordSlots);
    EXPECT_EQ(asking.held, 0);
  }
}

}  // namespace
}  // namespace velkin::app
