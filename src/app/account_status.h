#pragma once

#include <cstdint>
#include <string>

#include "base/json_writer.h"

namespace velkin::app {

// A player account's lifecycle state as the status read and the management
// operations report it.
struct AccountStatus {
  std::string app_user_id;
  // "active", "disabled" or "deleted".
  std::string state;
  std::int64_t session_epoch = 0;

  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

// {"appUserId","state","sessionEpoch"} in that order.
void write_json(base::json::Writer& w, const AccountStatus& status);

}  // namespace velkin::app
