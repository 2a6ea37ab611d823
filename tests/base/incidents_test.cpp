/*
 * Tests Incidents, which records exceptions under a place name. It counts records per place and
 * keeps a bounded list of the newest entries, each with its text, place and the clock's time. A
 * manual clock makes the times predictable. A throwing clock shows that recording still succeeds,
 * and a threaded run shows that no record is lost.
 */
#include "base/incidents.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace velkin::base {
namespace {

using namespace std::chrono_literals;

// Its now() always throws, so the tests can show that a failing clock leaves the entry with a
// default time point and does not make record fail.
class BrokenClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    throw std::runtime_error("no clock");
  }
};

TEST(Incidents, CountsByPlaceAndKeepsTheLatestDated) {
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::time_point(1000s));
  Incidents incidents(clock);
  for (int i = 0; i < 20; ++i) {
    clock->advance(1s);
    incidents.record(i % 2 ? "worker.deliver" : "http.fallback",
                     std::make_exception_ptr(std::runtime_error("e" + std::to_string(i))));
  }
  const auto counts = incidents.counts();
  EXPECT_EQ(counts.at("http.fallback"), 10u);
  EXPECT_EQ(counts.at("worker.deliver"), 10u);
  const auto latest = incidents.latest();
  ASSERT_EQ(latest.size(), Incidents::kKept);
  // The clock advances before each record, so the twenty entries fall at 1001 to 1020 seconds. The
  // list runs from e4 to e19, which is 16 entries, and that implies kKept is 16. e4 was stored
  // after five advances, hence 1005 seconds.
  EXPECT_EQ(latest.front().text, "e4");
  EXPECT_EQ(latest.front().where, "http.fallback");
  EXPECT_EQ(latest.front().at, std::chrono::system_clock::time_point(1005s));
  EXPECT_EQ(latest.back().text, "e19");
  EXPECT_EQ(latest.back().where, "worker.deliver");
}

TEST(Incidents, LongTextsAreCutAndAFailingClockLeavesThemUndated) {
  Incidents incidents(std::make_shared<BrokenClock>());
  incidents.record("http.fallback",
                   std::make_exception_ptr(std::runtime_error(std::string(1000, 'x'))));
  incidents.record("http.fallback", std::make_exception_ptr(42));
  const auto latest = incidents.latest();
  ASSERT_EQ(latest.size(), 2u);
  // Over-long text is cut to its first kMaxText characters.
  EXPECT_EQ(latest[0].text, std::string(Incidents::kMaxText, 'x'));
  EXPECT_EQ(latest[0].at, std::chrono::system_clock::time_point{});
  // A thrown value that is not a standard exception, here an int, has no message and is stored as
  // "unknown error".
  EXPECT_EQ(latest[1].text, "unknown error");
  EXPECT_EQ(incidents.counts().at("http.fallback"), 2u);
}

TEST(Incidents, RecordsFromManyThreadsAllCount) {
  Incidents incidents;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        incidents.record("worker.turn", std::make_exception_ptr(std::runtime_error("busy")));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(incidents.counts().at("worker.turn"), 1000u);
  EXPECT_EQ(incidents.latest().size(), Incidents::kKept);
}

}  // namespace
}  // namespace velkin::base
