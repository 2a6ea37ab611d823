#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/zoned_time.h"

namespace velkin::events {

// One business event for the platform: a player's redemption of a promotion
// code, or progress data that follows it.
struct Event {
  std::int64_t schema_version = 0;
  std::string id;
  std::string app_id;
  std::string app_user_id;
  std::string code;
  base::ZonedTime occurred_at;
  std::optional<base::ZonedTime> redeemed_at;
  // Values as the client sent them; numbers keep their literal, which is
  // known to read as a finite double.
  std::map<std::string, base::json::Value> data;
  std::map<std::string, std::string> labels;

  // Throws ErrInvalidRequest at the first rule `this` breaks, with `now` the
  // wall clock's reading.
  void Validate(const base::Clock& now) const;
};

// Strict decoding of a request body or a stored payload: members
// "schemaVersion", "eventId", "appId", "appUserId", "cdkey", "occurredAt",
// "redeemedAt", "data", "fieldLabels". Throws base::json::DecodeError.
void decode(const base::json::Value& v, Event& out);

// The event in member declaration order; empty data and labels and an absent
// redemption time are left out.
void write_json(base::json::Writer& w, const Event& event);

// The stored form: keys in ascending byte order at every level, numbers in
// their shortest double form. Equal events give equal bytes whatever order
// their maps were built in.
std::string canonical(const Event& event);

// A JSON value in canonical form (objects by ascending key, numbers as
// doubles).
void write_canonical(base::json::Writer& w, const base::json::Value& v);

}  // namespace velkin::events
