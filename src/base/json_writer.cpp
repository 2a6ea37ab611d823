/*
 * Encodes values as compact JSON text. append_string escapes strings byte by byte. format_double
 * chooses plain or exponent form from the shortest round-trip digits. format_unix writes Unix time
 * as RFC 3339, and format_time and format_time_millis first split their input into seconds and a
 * fraction. Writer appends to one string and places commas itself, using a stack of per-container
 * first flags and an after-key flag. Callers must pair each begin with its end and give a key
 * before each member value; neither is checked.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/utf8.h"

namespace velkin::base::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that go out unchanged; every other ASCII byte is escaped by the switch below.
bool plain(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}
}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (plain(b)) {
        out.push_back(static_cast<char>(b));
      } else {
        switch (b) {
          case '\\':
          case '"':
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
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
          default:
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
      }
      ++i;
      continue;
    }
    Rune r = decode_rune(s.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += "\\u202";
      out.push_back(kHex[r.value & 0xF]);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

std::string format_double(double d) {
  if (!std::isfinite(d)) throw std::invalid_argument("json: unsupported float value");
  double a = std::fabs(d);
  // Zero stays plain even though its magnitude is below 1e-6.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // The shortest digits always come from the scientific form: to_chars' fixed
  // form writes large values with all their binary digits ("...683968" where
  // the round-trip form is "...680000").
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, ptr);
  if (exponent) {
    // "1e-07" is written "1e-7".
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  std::size_t e = s.find('e');
  std::string out;
  std::size_t start = 0;
  if (s[0] == '-') {
    out.push_back('-');
    start = 1;
  }
  std::string digits;
  for (std::size_t i = start; i < e; ++i) {
    if (s[i] != '.') digits.push_back(s[i]);
  }
  // Digits before the decimal point: from -5 (1e-6) to 21 (just below 1e21).
  long point = std::strtol(s.c_str() + e + 1, nullptr, 10) + 1;
  long count = static_cast<long>(digits.size());
  // point is the exponent plus one. "1.2345e+03" gives digits 12345 and point 4, so "1234.5".
  // "1.2e-04" gives point -3, so "0.00012". "1e+20" gives "1" followed by 20 zeros.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

namespace {
// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // The divisor minus one is subtracted first so that division of negative z rounds down, placing
  // days before the shifted origin in an earlier era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Months are counted from March, so January and February belong to the next calendar year.
  if (m <= 2) ++y;
}

}  // namespace

std::string format_unix(std::int64_t seconds, std::int64_t nanos, int offset_seconds) {
  // The offset moves the instant into the zone's wall time before it is split into a date and a
  // time of day.
  seconds += offset_seconds;
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // Floor split: -1 second gives day -1 with 86399 seconds left, which is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // RFC 3339 has four-digit years only; the reference encoder refuses others.
  if (y < 0 || y > 9999) throw std::invalid_argument("json: year outside of range [0,9999]");
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(y), m, d, static_cast<int>(rem / 3600),
                        static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    // Nine digits with trailing zeros cut: 500000000 nanoseconds gives ".5".
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // Only whole minutes of the offset are written; -19800 gives 330 minutes, which is "-05:30".
    // The %100 keeps the hours to two digits so the text fits zone.
    const int minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
    char zone[8];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+',
                  minutes / 60 % 100, minutes % 60);
    out += zone;
  }
  return out;
}

std::string format_time(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Floor split, so -1 ns gives second -1 with fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --s;
  }
  return format_unix(s, frac);
}

std::string format_time_millis(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  std::int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --s;
  }
  return format_unix(s, frac * 1000000);
}

// The value that follows a key needs no comma. Elsewhere a comma goes before every value in a
// container except the first, and a top-level value (no open container) gets none.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

// End calls skip before_value; the container as a whole was already counted by its begin.
Writer& Writer::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

Writer& Writer::number(std::int64_t n) {
  before_value();
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, ptr);
  return *this;
}

Writer& Writer::number(double d) {
  before_value();
  out_ += format_double(d);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::time(std::chrono::system_clock::time_point t) {
  return string(format_time(t));
}

Writer& Writer::time_millis(std::int64_t ms) {
  return string(format_time_millis(ms));
}

// The text is not checked. It counts as one value when commas are placed.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

}  // namespace velkin::base::json
