#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace velkin::base {
namespace {

// 2026-12-14 01:30:05 UTC.
const auto kNow = std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + std::chrono::hours(1) +
                  std::chrono::minutes(30) + std::chrono::seconds(5);

struct Captured {
  Captured() {
    // Local time 8 hours east of UTC, without needing a time zone database.
    ::setenv("TZ", "XST-8", 1);
    ::tzset();
  }
  ~Captured() {
    ::unsetenv("TZ");
    ::tzset();
  }
  // Unguarded on purpose: the logger hands the sink one line at a time.
  std::vector<std::string> lines;
  Logger logger{[this](std::string_view line) { lines.emplace_back(line); },
                std::make_shared<ManualClock>(kNow)};
};

TEST(Logger, WritesLocalTimeLevelMessageAndAttributes) {
  Captured c;
  c.logger.info("App enrollment status", {{"status", "accepted"}, {"revision", 3}});
  c.logger.warn("failed");
  EXPECT_EQ(c.lines,
            (std::vector<std::string>{
                "2026/12/14 09:30:05 INFO App enrollment status status=accepted revision=3\n",
                "2026/12/14 09:30:05 WARN failed\n"}));
}

TEST(Logger, QuotesValuesThatNeedIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a/b:c-1.2", "a/b:c-1.2"},
      {"back\\slash", "back\\slash"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", R"("")"},
      {"App enrollment HTTP 500", R"("App enrollment HTTP 500")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nbreak\t\\", R"("line\nbreak\t\\")"},
      {std::string("nul\0bell\x7F", 9), R"("nul\x00bell\x7f")"},
      {"bad\xFF", R"("bad\xff")"},
      {"no\xC2\xA0"
       "break",
       R"("no\u00a0break")"},
  };
  for (const auto& [value, written] : cases) {
    EXPECT_EQ(LogAttr("k", value).value, written) << value;
  }
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  Captured c;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&c, t] {
        for (int i = 0; i < 200; ++i) c.logger.warn("m", {{"thread", t}, {"i", i}});
      });
    }
  }
  ASSERT_EQ(c.lines.size(), 800u);
  for (const auto& line : c.lines) {
    EXPECT_EQ(line.rfind("2026/12/14 09:30:05 WARN m thread=", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

}  // namespace
}  // namespace velkin::base
