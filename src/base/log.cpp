#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/utf8.h"

namespace velkin::base {

namespace {

// Non-ASCII characters that print nothing visible or move the line: C1
// controls, spaces other than U+0020, and invisible format characters.
bool unprintable(char32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x2064) || r == 0x3000 ||
         r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB);
}

bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    const Rune r = decode_rune(s.substr(i));
    if (!r.valid || unprintable(r.value)) return true;
    i += r.size;
  }
  return false;
}

void append_hex(std::string& out, const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

// A double-quoted text with backslash escapes; printable UTF-8 stays as is.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const Rune r = decode_rune(s.substr(i));
      if (!r.valid) {
        append_hex(out, "\\x%02x", b);
      } else if (unprintable(r.value)) {
        append_hex(out, "\\u%04x", static_cast<unsigned>(r.value));
      } else {
        out.append(s.substr(i, r.size));
      }
      i += r.size;
      continue;
    }
    ++i;
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (b < ' ' || b == 0x7F) {
          append_hex(out, "\\x%02x", b);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
  }
  out.push_back('"');
  return out;
}

void write_stderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report it
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

LogAttr::LogAttr(std::string_view key, std::string_view text)
    : key(key), value(needs_quoting(text) ? quoted(text) : std::string(text)) {}

LogAttr::LogAttr(std::string_view key, std::int64_t number)
    : key(key), value(std::to_string(number)) {}

Logger::Logger(Sink sink, std::shared_ptr<const Clock> clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {}

const Logger& Logger::standard() {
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
  std::lock_guard lock(mu_);
  sink_(line);
}

}  // namespace velkin::base
