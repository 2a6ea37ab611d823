/*
 * SystemClock reads the real wall clock; ManualClock keeps a time under a mutex that only set()
 * and advance() move, and now_millis() works on either through now().
 */
#include "base/clock.h"

namespace velkin::base {

std::int64_t Clock::now_millis() const {
  // floor rounds toward minus infinity, so 1.5 ms before the epoch gives -2, not -1.
  return std::chrono::floor<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

std::chrono::system_clock::time_point SystemClock::now() const {
  return std::chrono::system_clock::now();
}

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : now_(start) {}

std::chrono::system_clock::time_point ManualClock::now() const {
  MutexLock lock(mu_);
  return now_;
}

void ManualClock::set(std::chrono::system_clock::time_point t) {
  MutexLock lock(mu_);
  now_ = t;
}

void ManualClock::advance(std::chrono::system_clock::duration d) {
  MutexLock lock(mu_);
  now_ += d;
}

}  // namespace velkin::base
