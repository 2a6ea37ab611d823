/*
 * Checks NewUserID, which builds an ID from a two- or three-letter lowercase prefix, then five
 * digits for the calendar day at UTC+8 (the last digit of the year, then month and day), then six
 * random digits. Any other prefix makes it throw base::Error. The helpers build UTC instants from
 * civil fields and check digit-only tails.
 */
#include "app/user_id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "base/errors.h"

namespace velkin::app {
namespace {

using std::chrono::system_clock;

// Turns a civil UTC date and time into a time point via sys_days, so that cases can sit exactly on
// either side of the +8 day boundary.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) +
         milliseconds(ms);
}

bool all_digits(const std::string& s) {
  // An empty string counts as not all digits, so a missing random part fails the check.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

TEST(NewUserID, DatePartIsTheShanghaiCalendarDay) {
  struct Case {
    const char* name;
    std::string prefix;
    system_clock::time_point at;
    std::string head;
  };
  // Worked example: 2029-12-31 16:00 UTC is 00:00 on 2030-01-01 at +8, which gives year digit 0
  // and then 0101. One second or one millisecond earlier still falls on 1231 of the old year.
  const Case cases[] = {
      {"example", "ab", utc(2026, 12, 13, 3, 0, 0), "ab61213"},
      {"new year reached at +8", "ab", utc(2029, 12, 31, 16, 0, 0), "ab00101"},
      {"last second of the old year", "ab", utc(2029, 12, 31, 15, 59, 59), "ab91231"},
      {"last millisecond of the old year", "ab", utc(2029, 12, 31, 15, 59, 59, 999), "ab91231"},
      {"leap day", "xyz", utc(2028, 2, 28, 16, 0, 0), "xyz80229"},
      {"before 1970, still the old day", "ab", utc(1969, 12, 31, 15, 59, 59), "ab91231"},
      {"before 1970, next day at +8", "ab", utc(1969, 12, 31, 16, 0, 0), "ab00101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NewUserID(c.prefix, c.at);
    // Eleven characters follow the prefix: five for the date and six for the random number.
    ASSERT_EQ(id.size(), c.prefix.size() + 11) << id;
    EXPECT_EQ(id.substr(0, c.head.size()), c.head);
    EXPECT_TRUE(all_digits(id.substr(c.head.size()))) << id;
  }
}

TEST(NewUserID, RandomPartIsSixPaddedDigitsOverTheWholeRange) {
  // About one draw in ten lies below 100000; 2000 draws make missing both
  // the padded case and any leading digit practically impossible.
  std::set<char> leading;
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = NewUserID("ab", utc(2026, 12, 13, 3, 0, 0));
    ASSERT_EQ(id.size(), 13u) << id;
    // Index 7 skips the two-letter prefix and the five date digits, leaving only the six random
    // digits.
    const std::string n = id.substr(7);
    ASSERT_TRUE(all_digits(n)) << id;
    leading.insert(n[0]);
    seen.insert(n);
  }
  EXPECT_EQ(leading.size(), 10u) << "every leading digit, '0' (padding) included";
  EXPECT_GT(seen.size(), 1950u) << "draws repeat far too often";
}

TEST(NewUserID, RefusesPrefixesOutsideTwoOrThreeLowercaseLetters) {
  for (const char* prefix : {"abcd", "a", "Ab", "", "a1", "ab ", "ä"}) {
    SCOPED_TRACE(prefix);
    try {
      NewUserID(prefix, utc(2026, 12, 13, 3, 0, 0));
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "App prefix requires 2 or 3 lowercase letters");
    }
  }
}

}  // namespace
}  // namespace velkin::app
