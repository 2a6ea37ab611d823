#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace velkin::base {

// Where unexpected failures end up instead of vanishing: an exception that
// reaches the HTTP layer's 503 fallback, or one that a background worker
// swallows to keep going. Counts them by where they were met and keeps the
// last kKept of them, for the metrics and the opt-in error log to read.
// It changes no answer and writes nothing. One per host; thread-safe.
class Incidents {
 public:
  // Incidents kept, the oldest dropped first.
  static constexpr std::size_t kKept = 16;
  // Longest error text kept, in bytes.
  static constexpr std::size_t kMaxText = 256;

  struct Incident {
    // The time of the record; the epoch when the clock failed.
    std::chrono::system_clock::time_point at;
    // Where it was met: a fixed name such as "http.fallback".
    std::string where;
    // The error's text (base::describe), cut to kMaxText bytes. Error texts
    // of this system carry no secrets.
    std::string text;
  };

  // Incidents are dated by `clock`.
  explicit Incidents(std::shared_ptr<const Clock> clock = system_clock());
  Incidents(const Incidents&) = delete;
  Incidents& operator=(const Incidents&) = delete;

  // Counts `error` under `where` and keeps it as the latest incident.
  void record(std::string_view where, const std::exception_ptr& error);

  // Incidents counted so far, by where they were met.
  std::map<std::string, std::uint64_t, std::less<>> counts() const;
  // The incidents kept, oldest first.
  std::deque<Incident> latest() const;

 private:
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
  std::deque<Incident> latest_;
};

}  // namespace velkin::base
