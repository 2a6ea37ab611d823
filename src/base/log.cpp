/*
 * Turns a message and its attributes into one text line and hands it to a sink. LogAttr puts each
 * value into its written form when it is built. log stamps the line with the clock's time in local
 * time and calls the sink while holding mu_. The standard logger writes to standard error with the
 * system clock.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/quote.h"
#include "base/utf8.h"

namespace velkin::base {

namespace {

// Whether a log value must be quoted to stay one readable token: empty, or
// holding a space, "=", a quote, or anything unprintable or invalid.
bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const Rune r = decode_rune(s);
    if (!r.valid || r.value == ' ' || r.value == '=' || r.value == '"' || !is_print(r.value)) {
      return true;
    }
    s.remove_prefix(r.size);
  }
  return false;
}

void write_stderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    // A write cut short by a signal is retried; a partial write is continued from the first
    // unwritten byte.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report it
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

LogAttr::LogAttr(std::string_view key, std::string_view text)
    : key(key), value(needs_quoting(text) ? quote(text) : std::string(text)) {}

LogAttr::LogAttr(std::string_view key, std::int64_t number)
    : key(key), value(std::to_string(number)) {}

Logger::Logger(Sink sink, std::shared_ptr<const Clock> clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {}

const Logger& Logger::standard() {
  // Built on the first call and shared by every later caller.
  static const Logger logger(write_stderr, system_clock());
  return logger;
}

void Logger::info(std::string_view message, std::initializer_list<LogAttr> attrs) const {
  log("INFO", message, attrs);
}

void Logger::warn(std::string_view message, std::initializer_list<LogAttr> attrs) const {
  log("WARN", message, attrs);
}

void Logger::log(std::string_view level, std::string_view message,
                 std::initializer_list<LogAttr> attrs) const {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock_->now());
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = stamp;
  line.append(" ").append(level).append(" ").append(message);
  for (const LogAttr& a : attrs) line.append(" ").append(a.key).append("=").append(a.value);
  line.push_back('\n');
  // The line is complete before the lock is taken, so only the sink call is serialized.
  MutexLock lock(mu_);
  sink_(line);
}

}  // namespace velkin::base
