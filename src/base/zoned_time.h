#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkin::base {

// A point in time as a client wrote it in RFC 3339: the instant (Unix seconds
// and nanoseconds, years 0 to 9999 and beyond the range of the system clock)
// and the zone offset it was written in, which it keeps when written again.
struct ZonedTime {
  std::int64_t seconds = kZeroSeconds;
  std::int32_t nanos = 0;
  std::int32_t offset_seconds = 0;

  // 0001-01-01T00:00:00Z, the value of a time never set.
  static constexpr std::int64_t kZeroSeconds = -62135596800;
  bool is_zero() const { return seconds == kZeroSeconds && nanos == 0; }
  // Unix milliseconds, rounded down.
  std::int64_t unix_millis() const;
  static ZonedTime from_unix_millis(std::int64_t millis);

  // "YYYY-MM-DDThh:mm:ss[.f...](Z|+hh:mm|-hh:mm)": a real calendar date, hours
  // below 24, minutes and seconds below 60; digits of the fraction past the
  // ninth are dropped. nullopt for anything else.
  static std::optional<ZonedTime> parse(std::string_view text);
  // RFC 3339 in the value's own offset, the fraction without trailing zeros.
  std::string format() const;

  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

}  // namespace velkin::base
