#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "net/http.h"

// Mutual authentication of the platform exchange: a shared secret per App and
// an HMAC over identity, timestamp and body, carried in request headers. All
// three functions are pure functions of their arguments and the clock, safe
// from any thread.
namespace velkin::transport {

// HMAC-SHA-256 keyed with `secret` over identity, timestamp text and body,
// concatenated without separators; 64 lower-case hexadecimal digits.
std::string Signature(std::string_view secret, std::string_view identity,
                      std::string_view timestamp, std::string_view body);

// Stamps an outgoing request: sets Content-Type, X-Game-Id, X-Game-Type,
// X-Game-Timestamp (Unix seconds from `clock`), X-Event-Id (even when empty)
// and X-Game-Signature, replacing earlier values. `body` must be the bytes the
// request will send.
void Signed(net::Headers& headers, std::string_view secret, std::string_view identity,
            std::string_view type, std::string_view event_id, std::string_view body,
            const base::Clock& clock);

// Whether an incoming request carries a valid, fresh signature for
// `identity` and `type` over `body`. Gives no reason when it refuses; a
// missing header refuses. Replays within the freshness window verify again.
bool Verify(const net::Headers& headers, std::string_view secret, std::string_view identity,
            std::string_view type, std::string_view body, const base::Clock& clock);

}  // namespace velkin::transport
