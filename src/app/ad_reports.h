#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_writer.h"

namespace velkin::app {

// One version of an ad context's report to the platform: a full snapshot of
// the context when the version was written. Times are Unix milliseconds.
struct AdReport {
  std::string context_id;
  std::int64_t version = 0;
  std::string app_user_id;  // left out when empty
  std::string provider;
  std::string placement;
  std::string ad_type;
  std::string state;
  std::string verification;
  std::string reason;          // always written, also when empty
  std::string transaction_id;  // left out when empty
  std::string reward_field;    // left out when empty
  std::int64_t reward_amount = 0;
  bool rewarded = false;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;  // null when absent
  std::optional<std::int64_t> rewarded_at;
  std::optional<std::int64_t> verified_at;
  std::int64_t observed_at = 0;

  friend bool operator==(const AdReport&, const AdReport&) = default;
};

// The payload as sent: members in declaration order, times as RFC 3339 UTC.
void write_json(base::json::Writer& w, const AdReport& report);

// How the latest report version of a context fared.
struct ReportStatus {
  std::string context_id;
  std::int64_t version = 0;
  // "pending", "sending" or "delivered".
  std::string state;
  std::int64_t attempts = 0;
  // Empty, "PLATFORM_NETWORK" or "PLATFORM_RECEIPT".
  std::string last_error;

  friend bool operator==(const ReportStatus&, const ReportStatus&) = default;
};

// A key/value answer, so its members are in ascending key order:
// {"attempts","contextId","lastError","state","version"}.
void write_json(base::json::Writer& w, const ReportStatus& status);

}  // namespace velkin::app
