#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace velkin::base {

// One key=value attribute of a log record, its value already in its written
// form: a number as digits, a text quoted when it holds spaces, "=", quotes,
// control or other unprintable characters (or is empty).
struct LogAttr {
  LogAttr(std::string_view key, std::string_view text);
  LogAttr(std::string_view key, const char* text) : LogAttr(key, std::string_view(text)) {}
  LogAttr(std::string_view key, std::int64_t number);
  std::string key;
  std::string value;
};

// Structured text lines, one per record:
//   2026/12/14 09:30:00 WARN message key=value key="a value"
// with the local date and time of the given wall clock. Each line reaches the
// sink whole, and lines never interleave. Never give it a secret.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  Logger(Sink sink, std::shared_ptr<const Clock> clock);

  // The process's logger: standard error, system clock.
  static const Logger& standard();

  void info(std::string_view message, std::initializer_list<LogAttr> attrs = {}) const;
  void warn(std::string_view message, std::initializer_list<LogAttr> attrs = {}) const;

 private:
  void log(std::string_view level, std::string_view message,
           std::initializer_list<LogAttr> attrs) const EXCLUDES(mu_);

  mutable Mutex mu_;
  const Sink sink_ GUARDED_BY(mu_);  // called by one thread at a time
  const std::shared_ptr<const Clock> clock_;
};

}  // namespace velkin::base
