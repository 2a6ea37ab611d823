#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json_writer.h"
#include "storage/store.h"

namespace velkin::app {

// One ledger operation: a grant ("grant", always "confirmed") or a
// consumption ("consume": "reserved", then "confirmed" or "cancelled").
struct EntitlementOperation {
  std::string operation_id;
  std::string app_user_id;
  std::string field;
  std::int64_t amount = 0;
  std::string kind;
  std::string state;

  friend bool operator==(const EntitlementOperation&, const EntitlementOperation&) = default;
};

// One player's standing in one field; available is balance minus held.
struct Balance {
  std::string field;
  std::int64_t balance = 0;
  std::int64_t held = 0;
  std::int64_t available = 0;

  friend bool operator==(const Balance&, const Balance&) = default;
};

// {"operationId","appUserId","field","amount","kind","state"} in that order.
void write_json(base::json::Writer& w, const EntitlementOperation& op);
// {"field","balance","held","available"} in that order.
void write_json(base::json::Writer& w, const Balance& balance);

// The stored operation `operation_id`, read through `db` (the store or an
// open transaction) without taking the write lock; ErrNotFound when absent.
EntitlementOperation readEntitlementOp(const base::Context& ctx, storage::Executor& db,
                                       std::string_view operation_id);

}  // namespace velkin::app
