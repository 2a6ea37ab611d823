/*
 * Converts between RFC 3339 text, Unix milliseconds and ZonedTime. A ZonedTime keeps the UTC
 * instant in seconds and nanos next to the offset it was written in. parse turns the written wall
 * time into UTC, and format passes all three fields to the JSON formatter so the original offset
 * is reproduced.
 */
#include "base/zoned_time.h"

#include <chrono>

#include "base/json_writer.h"

namespace velkin::base {

namespace {

// The value of `n` digits at `s` (all must be digits), or -1.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  // The range check comes first, so callers may probe past the end of short input and simply get
  // -1.
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::int64_t ZonedTime::unix_millis() const {
  return seconds * 1000 + nanos / 1000000;
}

ZonedTime ZonedTime::from_unix_millis(std::int64_t millis) {
  ZonedTime t;
  t.seconds = millis / 1000;
  // Division truncates toward zero, so a negative remainder is moved into the previous second. -1
  // ms gives seconds -1 and nanos 999000000, which unix_millis maps back to -1.
  std::int64_t ms = millis % 1000;
  if (ms < 0) {
    ms += 1000;
    --t.seconds;
  }
  t.nanos = static_cast<std::int32_t>(ms * 1000000);
  return t;
}

std::optional<ZonedTime> ZonedTime::parse(std::string_view s) {
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  // Indexing is in range here: the seconds digits succeeded, so s holds at least 19 characters.
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  namespace chr = std::chrono;
  const chr::year_month_day date{chr::year(year), chr::month(static_cast<unsigned>(month)),
                                 chr::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    // The first fraction digit is worth 10^8 ns. After nine digits scale reaches 0, and further
    // digits are consumed but ignored, so ".5" gives 500000000.
    std::int64_t scale = 100000000;
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, scale /= 10) {
      if (scale > 0) nanos += (s[at] - '0') * scale;
    }
    if (at == start) return std::nullopt;
  }
  int offset = 0;
  std::string_view zone = s.substr(at);
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return std::nullopt;
    }
    const int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  ZonedTime t;
  // Subtracting the offset turns wall time into UTC. 2000-01-01T05:30:00+05:30 has offset 19800
  // and yields 946684800, which is midnight UTC.
  t.seconds = std::int64_t{chr::sys_days(date).time_since_epoch().count()} * 86400 + hour * 3600 +
              minute * 60 + second - offset;
  t.nanos = static_cast<std::int32_t>(nanos);
  t.offset_seconds = offset;
  return t;
}

std::string ZonedTime::format() const {
  return json::format_unix(seconds, nanos, offset_seconds);
}

}  // namespace velkin::base
