/*
 * Decodes, checks and serialises business events. decode fills an Event from parsed JSON through a
 * table of per-member decoders, Validate enforces the time, size, name and label rules, and
 * write_json and canonical write it back out. Both writers send data values through
 * write_canonical, so numbers come out as doubles and objects by sorted key. canonical also fixes
 * the top-level member order, which together with the maps' own ordering makes its bytes depend
 * only on the content.
 */
#include "events/event.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/business_errors.h"
#include "base/json_decode.h"
#include "base/nul.h"
#include "config/patterns.h"

namespace velkin::events {

namespace {

using base::json::DecodeError;
using base::json::Field;
using base::json::Value;

// Times up to 300 s past the clock's reading still count as not in the future.
constexpr auto kFutureSlack = std::chrono::seconds(300);
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxLabelBytes = 100;
constexpr std::size_t kMaxTextBytes = 512;

// The double a number literal stands for, or nullopt when it does not read
// as a finite one.
std::optional<double> number(const std::string& literal) {
  errno = 0;
  char* end = nullptr;
  // strtod must consume the whole literal; a literal such as "1e400" overflows to infinity and is
  // refused.
  const double d = std::strtod(literal.c_str(), &end);
  if (end != literal.c_str() + literal.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

void decode_time(const Value& v, base::ZonedTime& out) {
  // A null leaves the target time as it was.
  if (v.is_null()) return;
  if (v.kind != Value::Kind::String) throw DecodeError("json: time expected");
  auto t = base::ZonedTime::parse(v.text);
  if (!t) throw DecodeError("json: malformed time");
  out = *t;
}

void decode_data(const Value& v, std::map<std::string, Value>& out) {
  // Null empties the map; an object merges into what `out` already holds, a later repeat of a key
  // overwriting the earlier one.
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (v.kind != Value::Kind::Object) throw DecodeError("json: object expected");
  for (const auto& m : v.members) {
    // Refused while decoding, so the map only ever holds numbers that number() can read.
    if (m.value.kind == Value::Kind::Number && !number(m.value.text)) {
      throw DecodeError("json: number out of range");
    }
    out.insert_or_assign(m.key, m.value);
  }
}

// Names of 1 to 64 bytes: a letter or underscore, then letters, digits or underscores; "_a1"
// passes, "1a" does not.
bool data_name(std::string_view s) {
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (s.empty() || s.size() > 64 || !head(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

bool in_future(const base::ZonedTime& t, const base::Clock& now) {
  // Compares whole seconds, then nanoseconds: with the clock at exactly 1000 s the limit is 1300 s
  // and 0 ns, so a time of 1300 s and 1 ns counts as future.
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         (now.now() + kFutureSlack).time_since_epoch())
                         .count();
  const std::int64_t limit_s = limit / 1000000000, limit_ns = limit % 1000000000;
  return t.seconds > limit_s || (t.seconds == limit_s && t.nanos > limit_ns);
}

void check(bool ok) {
  if (!ok) throw base::ErrInvalidRequest;
}

}  // namespace

void Event::Validate(const base::Clock& now) const {
  check(schema_version == 1 && config::is_operation_id(id));
  check(!app_id.empty() && app_id.size() <= 64 && !base::has_nul(app_id));
  check(!app_user_id.empty() && app_user_id.size() <= 128 && !base::has_nul(app_user_id));
  check(!code.empty() && code.size() <= 128 && !base::has_nul(code));
  check(!occurred_at.is_zero());
  check(!in_future(occurred_at, now));
  // An event must carry a redemption time, some data, or both.
  check(redeemed_at || !data.empty());
  if (redeemed_at) check(!redeemed_at->is_zero() && !in_future(*redeemed_at, now));
  check(data.size() <= kMaxEntries && labels.size() <= kMaxEntries);
  for (const auto& [name, value] : data) {
    check(data_name(name));
    auto label = labels.find(name);
    // Every data entry needs its own label, non-blank and at most 100 bytes; labels with no data
    // entry are allowed, up to 64 in all.
    check(label != labels.end() && !config::is_blank(label->second) &&
          label->second.size() <= kMaxLabelBytes);
    switch (value.kind) {
      case Value::Kind::Bool:
        break;
      case Value::Kind::Number:
        check(number(value.text).has_value());
        break;
      case Value::Kind::String:
        check(value.text.size() <= kMaxTextBytes);
        break;
      // Null, array and object values are refused.
      default:
        throw base::ErrInvalidRequest;
    }
  }
}

void decode(const Value& v, Event& out) {
  static const Field<Event> fields[] = {
      {"schemaVersion", [](const Value& v, Event& o) { decode(v, o.schema_version); }},
      {"eventId", [](const Value& v, Event& o) { decode(v, o.id); }},
      {"appId", [](const Value& v, Event& o) { decode(v, o.app_id); }},
      {"appUserId", [](const Value& v, Event& o) { decode(v, o.app_user_id); }},
      {"cdkey", [](const Value& v, Event& o) { decode(v, o.code); }},
      {"occurredAt", [](const Value& v, Event& o) { decode_time(v, o.occurred_at); }},
      {"redeemedAt",
       [](const Value& v, Event& o) {
         // A null removes any redemption time; otherwise a fresh time is emplaced and decoded
         // into.
         if (v.is_null()) {
           o.redeemed_at.reset();
           return;
         }
         decode_time(v, o.redeemed_at.emplace());
       }},
      {"data", [](const Value& v, Event& o) { decode_data(v, o.data); }},
      {"fieldLabels", [](const Value& v, Event& o) { decode(v, o.labels); }},
  };
  base::json::decode_record<Event>(v, out, fields);
}

void write_canonical(base::json::Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      w.null();
      break;
    case Value::Kind::Bool:
      w.boolean(v.boolean);
      break;
    case Value::Kind::Number:
      // Numbers are re-read as doubles so that "1.0" and "1" come out alike; a literal that does
      // not read falls back to 0.
      w.number(number(v.text).value_or(0));
      break;
    case Value::Kind::String:
      w.string(v.text);
      break;
    case Value::Kind::Array:
      w.begin_array();
      for (const auto& item : v.items) write_canonical(w, item);
      w.end_array();
      break;
    case Value::Kind::Object: {
      // Later repeats win, as when decoding into a map.
      std::map<std::string, const Value*> sorted;
      // The map supplies the ascending key order; pointers avoid copying the member values.
      for (const auto& m : v.members) sorted.insert_or_assign(m.key, &m.value);
      w.begin_object();
      for (const auto& [k, item] : sorted) {
        w.key(k);
        write_canonical(w, *item);
      }
      w.end_object();
      break;
    }
  }
}

namespace {

void write_data(base::json::Writer& w, const Event& e) {
  w.key("data").begin_object();
  for (const auto& [name, value] : e.data) {
    w.key(name);
    write_canonical(w, value);
  }
  w.end_object();
}

void write_labels(base::json::Writer& w, const Event& e) {
  w.key("fieldLabels").begin_object();
  for (const auto& [name, label] : e.labels) w.member(name, label);
  w.end_object();
}

}  // namespace

void write_json(base::json::Writer& w, const Event& e) {
  w.begin_object()
      .member("schemaVersion", e.schema_version)
      .member("eventId", e.id)
      .member("appId", e.app_id)
      .member("appUserId", e.app_user_id)
      .member("cdkey", e.code)
      .member("occurredAt", e.occurred_at.format());
  if (e.redeemed_at) w.member("redeemedAt", e.redeemed_at->format());
  if (!e.data.empty()) write_data(w, e);
  if (!e.labels.empty()) write_labels(w, e);
  w.end_object();
}

std::string canonical(const Event& e) {
  base::json::Writer w;
  // Members are written in ascending key order by hand: appId, appUserId, cdkey, data, eventId,
  // fieldLabels, occurredAt, redeemedAt, schemaVersion.
  w.begin_object().member("appId", e.app_id).member("appUserId", e.app_user_id);
  w.member("cdkey", e.code);
  // Data and labels live in std::map, so their keys are already sorted.
  if (!e.data.empty()) write_data(w, e);
  w.member("eventId", e.id);
  if (!e.labels.empty()) write_labels(w, e);
  w.member("occurredAt", e.occurred_at.format());
  if (e.redeemed_at) w.member("redeemedAt", e.redeemed_at->format());
  w.member("schemaVersion", e.schema_version).end_object();
  return w.take();
}

}  // namespace velkin::events
