#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json_writer.h"
#include "storage/store.h"

namespace velkin::app {

// One advertisement shown to one player (or, for splash ads, to nobody in
// particular) as callers see it.
struct AdContext {
  std::string context_id;
  // Empty for an anonymous context.
  std::string app_user_id;
  std::string placement;
  // "created", "displayed" or "rewarded".
  std::string state;
  // Unix milliseconds; display and completion are refused after it.
  std::int64_t expires_at = 0;
  // "pending", "valid", "invalid" or "timeout".
  std::string verification;
  bool rewarded = false;

  friend bool operator==(const AdContext&, const AdContext&) = default;
};

// {"contextId","appUserId","placement","state","expiresAt","verification",
// "rewarded"} in that order; appUserId is left out when empty.
void write_json(base::json::Writer& w, const AdContext& context);

// The stored context `context_id`, read through `db` (the store or an open
// transaction); ErrNotFound when absent. When `definition` is given it
// receives the context's placement snapshot text.
AdContext readAd(const base::Context& ctx, storage::Executor& db, std::string_view context_id,
                 std::string* definition = nullptr);

}  // namespace velkin::app
