#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json_writer.h"
#include "storage/store.h"

namespace velkin::app {

// A player's claim of a promotion code: "reserved", then "confirmed".
struct Claim {
  std::string id;
  std::string app_user_id;
  std::string code;
  std::string status;
  std::int64_t filled_at = 0;  // Unix milliseconds
  std::optional<std::int64_t> confirmed_at;
};

// {"claimId","appUserId","code","status","firstValidAt","confirmedAt"}, times
// in UTC; confirmedAt is left out until the claim is confirmed.
void write_json(base::json::Writer& w, const Claim& claim);

// The claim whose `column` ("id", "app_user_id" or "idempotency_key") is
// `value`, read through `db` (the store or an open transaction).
std::optional<Claim> readClaim(const base::Context& ctx, storage::Executor& db,
                               std::string_view column, std::string_view value);

}  // namespace velkin::app
