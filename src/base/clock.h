#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace velkin::base {

// Wall-clock time, behind an interface so that tests can set it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Milliseconds since the Unix epoch, the sub-millisecond part dropped
  // (rounded down, also before 1970).
  std::int64_t now_millis() const;
};

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override;
};

// The process-wide system clock.
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told to. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = {});
  std::chrono::system_clock::time_point now() const override EXCLUDES(mu_);
  void set(std::chrono::system_clock::time_point t) EXCLUDES(mu_);
  void advance(std::chrono::system_clock::duration d) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::chrono::system_clock::time_point now_ GUARDED_BY(mu_);
};

}  // namespace velkin::base
