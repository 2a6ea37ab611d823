/*
 * Tests Signature, Signed and Verify at fixed times supplied by base::ManualClock. They check a
 * known HMAC vector, which headers Signed writes and replaces, the inclusive 300-second freshness
 * window, strict parsing of the timestamp text, and which header and body changes make
 * verification fail. Most tests are tables of cases, with SCOPED_TRACE naming the case that
 * failed.
 */
#include "transport/signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "net/http.h"

namespace velkin::transport {
namespace {

using net::Headers;
using std::chrono::seconds;

constexpr char kSecret[] = "platform-secret";
constexpr char kId[] = "machine-42";
constexpr char kType[] = "self_app";
constexpr char kBody[] = R"({"players":[]})";
// Its decimal text, "1700000000", is the timestamp input to kKnownMac.
constexpr std::int64_t kNow = 1700000000;
// HMAC-SHA-256("platform-secret", "machine-42" "1700000000" kBody), computed
// independently.
constexpr char kKnownMac[] = "e417248bd94ee69fd4c95d672acd8295cb772a8faced0956978cc81b936ab091";

std::chrono::system_clock::time_point at(std::int64_t unix_seconds) {
  return std::chrono::system_clock::time_point(seconds(unix_seconds));
}

// Always uses event id "evt-1"; the event id does not feed the MAC, as
// WhatTheSignatureAndChecksCover shows.
Headers signed_at(std::int64_t unix_seconds, std::string_view body = kBody) {
  Headers h;
  Signed(h, kSecret, kId, kType, "evt-1", body, base::ManualClock(at(unix_seconds)));
  return h;
}

// Headers carrying `timestamp` exactly as written, correctly signed over it.
Headers with_timestamp_text(const std::string& timestamp) {
  Headers h;
  h.set("X-Game-Id", kId);
  h.set("X-Game-Type", kType);
  h.set("X-Game-Timestamp", timestamp);
  // The MAC covers the text exactly as given, so "0123" is signed as "0123"; Verify passes these
  // cases only by hashing the received header bytes, not a reformatted number.
  h.set("X-Game-Signature", Signature(kSecret, kId, timestamp, kBody));
  return h;
}

TEST(Signature, KnownVector) {
  EXPECT_EQ(Signature(kSecret, kId, "1700000000", kBody), kKnownMac);
  // Nothing separates the parts: moving a byte between them keeps the MAC.
  EXPECT_EQ(Signature(kSecret, "machine-4", "21700000000", kBody), kKnownMac);
  EXPECT_NE(Signature("other", kId, "1700000000", kBody), kKnownMac);
}

TEST(Signed, SetsTheSixHeadersReplacingEarlierOnes) {
  Headers h;
  // Two stale copies whose names differ only in case must both be removed, leaving one value.
  h.add("x-game-signature", "stale");
  h.add("X-Game-Signature", "stale too");
  h.add("content-type", "text/plain");
  h.add("Accept", "application/json");
  // 999 ms past kNow still produces "1700000000", and an empty event id is still written as a
  // header.
  Signed(h, kSecret, kId, kType, "", kBody,
         base::ManualClock(at(kNow) + std::chrono::milliseconds(999)));

  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "application/json"}, {"X-Game-Id", kId}, {"X-Game-Type", kType},
      {"X-Game-Timestamp", "1700000000"},   {"X-Event-Id", ""}, {"X-Game-Signature", kKnownMac},
      {"Accept", "application/json"},
  };
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(h.values(name), std::vector<std::string>{value});
  }
  // Only the six signed headers plus Accept remain, so the text/plain content-type was replaced,
  // not added to.
  EXPECT_EQ(h.all().size(), want.size());
}

TEST(Signed, TimestampIsFlooredUnixSecondsAlsoBefore1970) {
  Headers h;
  Signed(h, kSecret, kId, kType, "e", "",
         base::ManualClock(at(-2) + std::chrono::milliseconds(500)));
  // -1.5 seconds floors to -2; truncating toward zero would have given -1.
  EXPECT_EQ(h.get("X-Game-Timestamp"), "-2");
}

TEST(Verify, FreshnessWindowIsThreeHundredSecondsInclusive) {
  struct Case {
    std::chrono::system_clock::duration verify_after;
    bool ok;
  };
  const Case cases[] = {
      {seconds(0), true},
      {seconds(300), true},
      {seconds(300) + std::chrono::milliseconds(999), true},  // still 300 whole seconds
      {seconds(301), false},
      {-seconds(300), true},
      {-seconds(301), false},
  };
  const Headers h = signed_at(kNow);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.verify_after).count());
    base::ManualClock clock(at(kNow) + c.verify_after);
    EXPECT_EQ(Verify(h, kSecret, kId, kType, kBody, clock), c.ok);
  }
}

TEST(Verify, TimestampTextIsParsedStrictlyAndSignedAsReceived) {
  struct Case {
    std::int64_t now;
    std::string timestamp;
    bool ok;
  };
  const Case cases[] = {
      {123, "0123", true},
      {kNow, "+1700000000", true},
      {0, "-0", true},
      {-100, "-100", true},
      {kNow, " 1700000000", false},
      {kNow, "1700000000 ", false},
      {kNow, "1_700_000_000", false},
      {kNow, "1700000000.0", false},
      {16, "0x10", false},
      {kNow, "", false},
      {kNow, "+", false},
      {kNow, "-", false},
      {kNow, "+-1", false},
      {kNow, "\xef\xbc\x91", false},  // a full-width digit
      {kNow, "9223372036854775807", false},
      {kNow, "9223372036854775808", false},
      {kNow, "-9223372036854775808", false},
      {kNow, "-9223372036854775809", false},
      {kNow, "99999999999999999999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamp);
    EXPECT_EQ(Verify(with_timestamp_text(c.timestamp), kSecret, kId, kType, kBody,
                     base::ManualClock(at(c.now))),
              c.ok);
  }
}

TEST(Verify, WhatTheSignatureAndChecksCover) {
  struct Case {
    std::string name;
    std::function<void(Headers&, std::string& body, std::string& identity)> change;
    bool ok;
  };
  // Rebuilds the headers with all-lower-case names; passing means Verify looks up header names
  // without regard to case.
  const auto lower_names = [](Headers& h, std::string&, std::string&) {
    Headers out;
    for (auto [name, value] : h.all()) {
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      out.add(name, value);
    }
    h = out;
  };
  // Passing means the hex digits of the signature are compared without regard to case.
  const auto to_upper_hex = [](Headers& h, std::string&, std::string&) {
    std::string sig = *h.get("X-Game-Signature");
    std::transform(sig.begin(), sig.end(), sig.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    h.set("X-Game-Signature", sig);
  };
  const auto missing = [](const char* name) {
    return [name](Headers& h, std::string&, std::string&) { h.erase(name); };
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Headers&, std::string&, std::string&) {}, true},
      {"event id changed", [](Headers& h, auto&, auto&) { h.set("X-Event-Id", "evt-2"); }, true},
      {"event id missing", missing("X-Event-Id"), true},
      {"content type changed",
       [](Headers& h, auto&, auto&) { h.set("Content-Type", "text/plain"); }, true},
      {"lower-case header names", lower_names, true},
      {"upper-case hex", to_upper_hex, true},
      {"one body byte", [](Headers&, std::string& b, auto&) { b[2] ^= 1; }, false},
      {"body extended", [](Headers&, std::string& b, auto&) { b += " "; }, false},
      {"identity header and expectation both changed",
       [](Headers& h, auto&, std::string& id) {
         // The MAC was computed over "machine-42", so matching the header to a new expectation
         // still fails.
         id = "machine-43";
         h.set("X-Game-Id", id);
       },
       false},
      {"identity header differs from expected",
       [](Headers& h, auto&, auto&) { h.set("X-Game-Id", "Machine-42"); }, false},
      {"type differs from expected",
       [](Headers& h, auto&, auto&) { h.set("X-Game-Type", "Self_app"); }, false},
      {"timestamp moved by one second",
       [](Headers& h, auto&, auto&) { h.set("X-Game-Timestamp", std::to_string(kNow + 1)); },
       false},
      {"62 hex digits",
       [](Headers& h, auto&, auto&) {
         // An HMAC-SHA-256 is 32 bytes, which is 64 hex digits; both 62 and 66 digits must fail.
         h.set("X-Game-Signature", h.get("X-Game-Signature")->substr(0, 62));
       },
       false},
      {"66 hex digits",
       [](Headers& h, auto&, auto&) {
         h.set("X-Game-Signature", *h.get("X-Game-Signature") + "00");
       },
       false},
      {"not hex",
       [](Headers& h, auto&, auto&) {
         std::string sig = *h.get("X-Game-Signature");
         // 'g' keeps the length at 64 but is not a hex digit.
         sig[10] = 'g';
         h.set("X-Game-Signature", sig);
       },
       false},
      {"last byte flipped",
       [](Headers& h, auto&, auto&) {
         std::string sig = *h.get("X-Game-Signature");
         // Flips the final hex digit between '0' and '1', or sets any other digit to '0', so it
         // always changes.
         sig.back() = sig.back() == '0' ? '1' : '0';
         h.set("X-Game-Signature", sig);
       },
       false},
      {"timestamp missing", missing("X-Game-Timestamp"), false},
      {"identity missing", missing("X-Game-Id"), false},
      {"type missing", missing("X-Game-Type"), false},
      {"signature missing", missing("X-Game-Signature"), false},
  };
  const base::ManualClock clock(at(kNow));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = signed_at(kNow);
    std::string body = kBody;
    std::string identity = kId;
    c.change(h, body, identity);
    EXPECT_EQ(Verify(h, kSecret, identity, kType, body, clock), c.ok);
  }
  EXPECT_FALSE(Verify(signed_at(kNow), "other-secret", kId, kType, kBody, clock));
  // The header says "self_app", so expecting another type fails even though the MAC is valid.
  EXPECT_FALSE(Verify(signed_at(kNow), kSecret, kId, "other_type", kBody, clock));
}

TEST(Verify, MissingHeadersRefusedEvenForEmptyExpectations) {
  Headers h;
  h.set("X-Game-Timestamp", std::to_string(kNow));
  // The MAC is valid for an empty identity and body, so the first Verify fails only because
  // X-Game-Id and X-Game-Type are absent, and a header that is present but empty is treated
  // differently from a missing one.
  h.set("X-Game-Signature", Signature(kSecret, "", std::to_string(kNow), ""));
  EXPECT_FALSE(Verify(h, kSecret, "", "", "", base::ManualClock(at(kNow))));
  h.set("X-Game-Id", "");
  h.set("X-Game-Type", "");
  EXPECT_TRUE(Verify(h, kSecret, "", "", "", base::ManualClock(at(kNow))));
}

}  // namespace
}  // namespace velkin::transport
