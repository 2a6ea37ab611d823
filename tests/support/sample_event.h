#pragma once

#include <cstdint>
#include <string>

#include "events/event.h"

namespace velkin::testing {

// A valid event of player "ab_1" in App "demo" for code "CODE-1", occurred at
// `at_ms`: a redemption at the same time, or progress data {"level":3}
// labelled "Level".
inline events::Event sample_event(const std::string& id, std::int64_t at_ms, bool redemption) {
  events::Event e;
  e.schema_version = 1;
  e.id = id;
  e.app_id = "demo";
  e.app_user_id = "ab_1";
  e.code = "CODE-1";
  e.occurred_at = base::ZonedTime::from_unix_millis(at_ms);
  if (redemption) {
    e.redeemed_at = e.occurred_at;
  } else {
    e.data["level"].kind = base::json::Value::Kind::Number;
    e.data["level"].text = "3";
    e.labels["level"] = "Level";
  }
  return e;
}

}  // namespace velkin::testing
