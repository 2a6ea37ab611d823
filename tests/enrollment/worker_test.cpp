/*
 * Tests enrollment::Run, the loop that asks for enrollment status at a fixed interval until its
 * context is cancelled. The Loop fixture pins TZ to UTC and builds a logger on a manual clock. The
 * logger appends lines under a mutex because the loop runs on its own thread while the test reads
 * them. The tests check that every failed cycle is logged and that a status is logged only when it
 * differs from the last one logged. They also check that the token never reaches the log, that
 * every request is authorized, and that the loop stops quickly once cancelled.
 */
#include "enrollment/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "enrolling.h"
#include "support/eventually.h"

namespace velkin::enrollment {
namespace {

using namespace std::chrono_literals;
using velkin::testing::eventually;
using velkin::testing::FakeReply;
using Seen = velkin::testing::FakeEnrollment::Seen;

constexpr char kIntegrated[] = "0f8e4a1c-2b3d-4e5f-8a9b-0c1d2e3f4a5b";

class Loop : public Enrolling {
 protected:
  // With TZ fixed to UTC, the manual clock's 09:00 prints as "09:00:00" on any machine; the
  // destructor unsets it again.
  Loop() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  ~Loop() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  // Returns a copy taken under the lock, since the loop thread may still be appending.
  std::vector<std::string> logged() {
    std::lock_guard lock(mu);
    return lines;
  }

  std::mutex mu;
  std::vector<std::string> lines;
  // The clock never moves, so every line carries the same timestamp prefix.
  const base::Logger logger{[this](std::string_view line) {
                              std::lock_guard lock(mu);
                              lines.emplace_back(line);
                            },
                            std::make_shared<base::ManualClock>(
                                std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + 9h)};
};

TEST_F(Loop, LogsEveryFailedCycleAndEachNewStatusOnce) {
  std::atomic<int> gets = 0;
  fake.on([&](const Seen&) {
    // Replies by request number. Requests 1 and 4 fail. Request 2 logs pending revision 1, while 3
    // and 5 repeat it and are not logged, even after the failure in between. Request 6 logs
    // revision 2 and request 7 logs accepted. Five lines are expected in all.
    switch (++gets) {
      case 1:
      case 4:
        return FakeReply(500);
      case 2:
      case 3:
      case 5:
        return FakeReply(200, fake.result("games", "pending", 1));
      case 6:
        return FakeReply(200, fake.result("games", "pending", 2));
      case 7:
        return FakeReply(200,
                         fake.result("games", "accepted", 2, kIntegrated,
                                     std::string("/api/sdk/applications/games/") + kIntegrated));
      default:
        return FakeReply::silent();  // cut short by the end of the loop
    }
  });
  auto [ctx, cancel] = base::Context::background().with_cancel();
  // ctx is copied into the thread; the interval between cycles is 20 ms.
  std::thread loop([&, ctx = ctx] { enrollment::Run(ctx, config(), logger, 20ms); });
  // An eighth request means seven cycles finished and the loop is waiting on the reply that never
  // comes.
  EXPECT_TRUE(eventually([&] { return gets.load() == 8; }));
  const auto stopping = std::chrono::steady_clock::now();
  cancel();
  loop.join();
  // Cancelling must cut short the request in flight, not wait for it, so the loop ends within two
  // seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);

  const std::string at = "2026/12/14 09:00:00 ";
  const std::string failed =
      at + "WARN App enrollment synchronization failed error=\"App enrollment HTTP 500\"\n";
  EXPECT_EQ(
      logged(),
      (std::vector<std::string>{
          failed,
          at +
              "INFO App enrollment status status=pending revision=1 integratedApplicationId=\"\"\n",
          failed,
          at +
              "INFO App enrollment status status=pending revision=2 integratedApplicationId=\"\"\n",
          at +
              "INFO App enrollment status status=accepted revision=2 "
              "integratedApplicationId=" +
              kIntegrated + "\n",
      }));
  // The token must not appear in any logged line.
  for (const auto& line : logged()) EXPECT_EQ(line.find(fake.token()), std::string::npos);
  for (const auto& seen : fake.requests()) EXPECT_TRUE(seen.authorized);
}

TEST_F(Loop, WithoutURLReturnsAtOnce) {
  // With these empty config fields, Run returns at once without sending anything or logging.
  enrollment::Run(base::Context::background(), {"games", "", "", state}, logger, 20ms);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace velkin::enrollment
