#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::base::json {

// The one JSON encoder of the system. Output is compact, records are written
// by their own write functions in declaration order, maps in ascending byte
// order of their keys. Strings escape '"', '\\', control characters, '<', '>',
// '&', U+2028 and U+2029; invalid UTF-8 becomes U+FFFD. Clients and stored
// digests depend on these bytes: do not change them.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view s);
  Writer& number(std::int64_t n);
  Writer& number(double d);
  Writer& boolean(bool b);
  Writer& null();
  // RFC 3339 in UTC with "Z", fraction of a second trimmed of trailing zeros.
  // Years outside 0..9999 throw std::invalid_argument, as NaN and infinities do.
  Writer& time(std::chrono::system_clock::time_point t);
  Writer& time_millis(std::int64_t unix_millis);
  // Inserts already-encoded JSON as one value.
  Writer& raw(std::string_view json);

  // Shorthands for members.
  Writer& member(std::string_view name, std::string_view s) { return key(name).string(s); }
  Writer& member(std::string_view name, const char* s) { return key(name).string(s); }
  Writer& member(std::string_view name, std::int64_t n) { return key(name).number(n); }
  Writer& member(std::string_view name, int n) { return key(name).number(std::int64_t{n}); }
  Writer& member(std::string_view name, bool b) { return key(name).boolean(b); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string.
void append_string(std::string& out, std::string_view s);
// Go's shortest round-trip float form: plain below 1e21 and from 1e-6, else exponent.
std::string format_double(double d);
std::string format_time(std::chrono::system_clock::time_point t);
// RFC 3339 of a point given as Unix seconds and nanoseconds, written in the
// zone `offset_seconds` east of UTC ("Z" for 0, else "+hh:mm" or "-hh:mm").
std::string format_unix(std::int64_t seconds, std::int64_t nanos, int offset_seconds = 0);
std::string format_time_millis(std::int64_t unix_millis);

}  // namespace velkin::base::json
