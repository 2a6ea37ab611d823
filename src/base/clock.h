#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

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
  std::chrono::system_clock::time_point now() const override;
  void set(std::chrono::system_clock::time_point t);
  void advance(std::chrono::system_clock::duration d);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
};

}  // namespace velkin::base
