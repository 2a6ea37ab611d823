/*
 * Decodes JSON Values into typed fields: null leaves the target untouched, except
 * std::optional<bool>, which it resets, and a wrong kind throws DecodeError. name_folds_to matches
 * a UTF-8 member name to an ASCII field name ignoring case.
 */
#include "base/json_decode.h"

#include <charconv>
#include <limits>

#include "base/utf8.h"

namespace velkin::base::json {

void decode(const Value& v, std::string& out) {
  if (v.kind == Value::Kind::Null) return;
  if (v.kind != Value::Kind::String) throw DecodeError("json: string expected");
  out = v.text;
}

void decode(const Value& v, std::int64_t& out) {
  if (v.kind == Value::Kind::Null) return;
  if (v.kind != Value::Kind::Number) throw DecodeError("json: number expected");
  std::int64_t n = 0;
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  auto [ptr, ec] = std::from_chars(first, last, n);
  // Any fraction, exponent or trailing text stops from_chars early, so "1.5" fails the ptr check;
  // overflow fails via ec.
  if (ec != std::errc() || ptr != last) throw DecodeError("json: integer expected");
  out = n;
}

void decode(const Value& v, int& out) {
  // Seeding with out keeps it on null, where the int64 overload writes nothing.
  std::int64_t n = out;
  decode(v, n);
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
    throw DecodeError("json: integer out of range");
  }
  out = static_cast<int>(n);
}

void decode(const Value& v, bool& out) {
  if (v.kind == Value::Kind::Null) return;
  if (v.kind != Value::Kind::Bool) throw DecodeError("json: boolean expected");
  out = v.boolean;
}

void decode(const Value& v, std::optional<bool>& out) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return;
  }
  bool b = false;
  decode(v, b);
  out = b;
}

namespace {
// Simple case folding restricted to what can match an ASCII field name.
bool fold_equal(char32_t a, char b) {
  auto lower = [](char32_t c) -> char32_t { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  char32_t want = lower(static_cast<unsigned char>(b));
  // Kelvin sign and long s fold to k and s, so they match those ASCII letters.
  if (a == 0x017F) return want == 's';  // LATIN SMALL LETTER LONG S
  if (a == 0x212A) return want == 'k';  // KELVIN SIGN
  return lower(a) == want;
}
}  // namespace

bool name_folds_to(std::string_view member, std::string_view name) {
  std::size_t i = 0;
  for (char c : name) {
    if (i >= member.size()) return false;
    Rune r = decode_rune(member.substr(i));
    if (!fold_equal(r.value, c)) return false;
    // Steps by the rune's byte length, so a multibyte rune matches one name character.
    i += r.size;
  }
  return i == member.size();
}

}  // namespace velkin::base::json
