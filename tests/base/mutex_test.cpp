#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace velkin::base {
namespace {

using namespace std::chrono_literals;

struct Box {
  Mutex mu;
  CondVar cv;
  CondVarAny cv_any;
  int value GUARDED_BY(mu) = 0;
};

// Whether another thread finds `mu` taken.
bool taken(Mutex& mu) NO_THREAD_SAFETY_ANALYSIS {
  bool got = false;
  std::thread([&] {
    got = mu.try_lock();
    if (got) mu.unlock();
  }).join();
  return !got;
}

TEST(MutexLock, LetsGoAndTakesBack) {
  Box box;
  MutexLock lock(box.mu);
  box.value = 1;
  lock.unlock();
  std::thread([&] {
    MutexLock inner(box.mu);
    box.value = 2;
  }).join();
  EXPECT_FALSE(taken(box.mu));
  lock.lock();
  EXPECT_EQ(box.value, 2);
  EXPECT_TRUE(taken(box.mu));
}

TEST(CondVar, WaitsForTheConditionAndHoldsTheMutexAfter) {
  Box box;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    MutexLock lock(box.mu);
    box.value = 7;
    box.cv.notify_all();
  });
  {
    MutexLock lock(box.mu);
    box.cv.wait(box.mu, [&]() REQUIRES(box.mu) { return box.value == 7; });
    EXPECT_EQ(box.value, 7);
    EXPECT_TRUE(taken(box.mu));
  }
  setter.join();

  MutexLock lock(box.mu);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(box.cv.wait_for(box.mu, 30ms, [&]() REQUIRES(box.mu) { return box.value == 8; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(box.cv.wait_until(box.mu, std::chrono::steady_clock::now() + 1ms),
            std::cv_status::timeout);
  EXPECT_TRUE(taken(box.mu));
}

TEST(CondVarAny, StopEndsTheWait) {
  Box box;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  MutexLock lock(box.mu);
  EXPECT_FALSE(
      box.cv_any.wait(box.mu, stop.get_token(), [&]() REQUIRES(box.mu) { return box.value == 1; }));
  EXPECT_TRUE(taken(box.mu));
  lock.unlock();
  stopper.join();

  lock.lock();
  std::thread setter([&] {
    MutexLock inner(box.mu);
    box.value = 1;
    box.cv_any.notify_all();
  });
  EXPECT_TRUE(box.cv_any.wait(box.mu, std::stop_source().get_token(),
                              [&]() REQUIRES(box.mu) { return box.value == 1; }));
  lock.unlock();
  setter.join();
}

}  // namespace
}  // namespace velkin::base
