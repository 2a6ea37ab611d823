#include "storage/postgres_retire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velkin::storage {
namespace {

using Clock = std::chrono::steady_clock;

// Timers due at once and watched sockets whose peers hang up, added from
// several threads while the watcher runs: each callback runs once.
TEST(RetireWatcher, TimersAndSocketsAddedWhileItRuns) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::atomic<int> timers{0};
  std::atomic<int> sockets{0};
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        run_at(Clock::now(), [&] { ++timers; });
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        watch_until_gone(pair[0], Clock::now() + std::chrono::seconds(10), [&] { ++sockets; });
        ::close(pair[1]);
      }
    });
  }
  for (auto& a : adders) a.join();
  const auto until = Clock::now() + std::chrono::seconds(10);
  while ((timers < kThreads * kEach || sockets < kThreads * kEach) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(timers, kThreads * kEach);
  EXPECT_EQ(sockets, kThreads * kEach);
}

}  // namespace
}  // namespace velkin::storage
