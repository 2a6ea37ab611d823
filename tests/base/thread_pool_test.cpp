#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velkin::base {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Tasks that block until `expected` of them are running at once (or give up
// after `patience`) and note when each started.
struct Rendezvous {
  explicit Rendezvous(std::size_t expected, Clock::duration patience = 2s)
      : expected(expected), patience(patience) {}

  void arrive() {
    std::unique_lock lock(mu);
    starts.push_back(Clock::now());
    cv.notify_all();
    cv.wait_for(lock, patience, [&] { return starts.size() >= expected; });
    ++finished;
    cv.notify_all();
  }
  void wait_finished(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return finished >= n; });
  }

  const std::size_t expected;
  const Clock::duration patience;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> starts;
  std::size_t finished = 0;
};

TEST(ThreadPool, BurstOfBlockingTasksStartsAtOnceBesideIdleThreads) {
  ThreadPool pool(96);
  // Leave four threads idle first.
  Rendezvous warm(4);
  for (int i = 0; i < 4; ++i) pool.post([&] { warm.arrive(); });
  warm.wait_finished(4);

  constexpr std::size_t kBurst = 12;
  Rendezvous burst(kBurst);
  const auto posted = Clock::now();
  for (std::size_t i = 0; i < kBurst; ++i) pool.post([&] { burst.arrive(); });
  burst.wait_finished(kBurst);
  ASSERT_EQ(burst.starts.size(), kBurst);
  for (auto start : burst.starts) EXPECT_LT(start - posted, 50ms);
}

TEST(ThreadPool, NeverExceedsItsThreadLimitAndRunsEveryTask) {
  ThreadPool pool(2);
  Rendezvous three(3, 300ms);  // can never meet: only two run at once
  for (int i = 0; i < 3; ++i) pool.post([&] { three.arrive(); });
  three.wait_finished(3);
  ASSERT_EQ(three.starts.size(), 3u);
  EXPECT_GE(three.starts[2] - three.starts[0], 250ms) << "the third task waited for a thread";
}

}  // namespace
}  // namespace velkin::base
