/*
 * Signs and checks the requests of the platform exchange. Signed stamps the headers with the
 * clock's current Unix second and the hex MAC from Signature; Verify reads those headers back,
 * parses the timestamp strictly, refuses it outside the window around its own clock, matches
 * identity and type, and compares the raw 32-byte MAC in constant time. Both sides build the MAC
 * through the same helper over the same concatenation, so what is signed is the timestamp's text,
 * not its numeric value.
 */
#include "transport/signature.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"

namespace velkin::transport {
namespace {

// Freshness window in seconds on each side of the verifier's clock: with now at 1000, timestamps
// 700 through 1300 pass.
constexpr std::int64_t kMaxSkewSeconds = 300;

// Floors rather than truncates, so a clock before the epoch still maps to the second that contains
// it.
std::int64_t unix_seconds(const base::Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// Base 10 with an optional sign and at least one digit; nothing else, and
// nothing outside the signed 64-bit range. Accumulates negatively so that the
// most negative value parses too.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Refuses before multiplying. For "9223372036854775808", after 18 digits value is
    // -922337203685477580 and (kMin+8)/10 equals it, so the last step reaches exactly kMin;
    // without a minus sign that is refused below. A last digit of 9 fails here instead.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

std::string mac(std::string_view secret, std::string_view identity, std::string_view timestamp,
                std::string_view body) {
  std::string message;
  message.reserve(identity.size() + timestamp.size() + body.size());
  message.append(identity).append(timestamp).append(body);
  // No separators between the parts, so the verifier must rebuild the same concatenation; the raw
  // digest bytes are returned, which Verify compares and Signature hex-encodes.
  const auto digest = base::hmac_sha256(secret, message);
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

std::string Signature(std::string_view secret, std::string_view identity,
                      std::string_view timestamp, std::string_view body) {
  return base::hex_encode(mac(secret, identity, timestamp, body));
}

void Signed(net::Headers& headers, std::string_view secret, std::string_view identity,
            std::string_view type, std::string_view event_id, std::string_view body,
            const base::Clock& clock) {
  const std::string timestamp = std::to_string(unix_seconds(clock));
  headers.set("Content-Type", "application/json");
  headers.set("X-Game-Id", identity);
  headers.set("X-Game-Type", type);
  headers.set("X-Game-Timestamp", timestamp);
  headers.set("X-Event-Id", event_id);
  headers.set("X-Game-Signature", Signature(secret, identity, timestamp, body));
}

bool Verify(const net::Headers& headers, std::string_view secret, std::string_view identity,
            std::string_view type, std::string_view body, const base::Clock& clock) {
  const auto timestamp = headers.get("X-Game-Timestamp");
  if (!timestamp) return false;
  const auto seconds = parse_int64(*timestamp);
  if (!seconds) return false;
  // Compared without subtracting, so that extreme timestamps cannot overflow.
  const std::int64_t now = unix_seconds(clock);
  if (*seconds < now - kMaxSkewSeconds || *seconds > now + kMaxSkewSeconds) return false;

  if (headers.get("X-Game-Id") != identity) return false;
  if (headers.get("X-Game-Type") != type) return false;

  const auto presented_hex = headers.get("X-Game-Signature");
  if (!presented_hex) return false;
  const auto presented = base::hex_decode(*presented_hex);
  // An HMAC-SHA-256 digest is 32 bytes; any other decoded length is refused before a MAC is
  // computed.
  if (!presented || presented->size() != 32) return false;

  // The timestamp is signed as received: "0123" and "123" are different texts.
  return base::constant_time_equal(mac(secret, identity, *timestamp, body), *presented);
}

}  // namespace velkin::transport
