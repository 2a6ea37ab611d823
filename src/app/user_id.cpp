#include "app/user_id.h"

#include <cstdint>
#include <cstdio>

#include "base/crypto.h"
#include "base/errors.h"
#include "config/patterns.h"

namespace velkin::app {

namespace {

constexpr std::uint32_t kRange = 1000000;

// Uniform in 0..999999: 20 random bits, drawn again when they land at or
// above the range, so no value is favoured (about 95% succeed per draw).
std::uint32_t random_below_range() {
  for (;;) {
    const std::string b = base::random_bytes(3);
    const std::uint32_t v = (static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 16 |
                             static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
                             static_cast<std::uint32_t>(static_cast<unsigned char>(b[2]))) &
                            0xFFFFF;
    if (v < kRange) return v;
  }
}

}  // namespace

std::string NewUserID(std::string_view prefix, std::chrono::system_clock::time_point t) {
  if (!config::is_prefix(prefix)) {
    throw base::Error("App prefix requires 2 or 3 lowercase letters");
  }
  const std::uint32_t n = random_below_range();
  // Asia/Shanghai has kept +08:00 without daylight saving since 1991, so a
  // fixed offset needs no time-zone database. floor keeps dates before 1970
  // on the right day.
  using namespace std::chrono;
  const year_month_day date{floor<days>(t + hours(8))};
  const int year_digit = ((static_cast<int>(date.year()) % 10) + 10) % 10;
  char tail[16];
  std::snprintf(tail, sizeof tail, "%d%02u%02u%06u", year_digit,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), n);
  return std::string(prefix) + tail;
}

}  // namespace velkin::app
