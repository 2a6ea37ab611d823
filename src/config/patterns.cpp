/*
 * Hand-coded character-class checks for configuration names, plus Unicode white-space tests over
 * UTF-8. Every name check goes through shaped, which bounds the length and applies one predicate
 * to the first byte and another to the rest. The white-space tests decode runes with
 * base::decode_rune and compare them against is_space.
 */
#include "config/patterns.h"

#include "base/utf8.h"

namespace velkin::config {

namespace {
// These classes test single ASCII bytes, so any byte of a multi-byte UTF-8 character fails every
// name pattern.
bool lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}
bool alnum(char c) {
  return lower(c) || digit(c) || (c >= 'A' && c <= 'Z');
}

template <class First, class Rest>
bool shaped(std::string_view s, std::size_t min, std::size_t max, First first, Rest rest) {
  // The empty check guards s[0] even if a caller passes a min of 0. For example, is_prefix("abc")
  // passes, "abcd" fails on size and "ab1" fails on the second predicate.
  if (s.size() < min || s.size() > max || s.empty() || !first(s[0])) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (!rest(s[i])) return false;
  }
  return true;
}

bool is_space(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Besides the listed code points, one contiguous range also counts as space.
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

bool is_app_id(std::string_view s) {
  return shaped(
      s, 1, 64, [](char c) { return lower(c) || digit(c); },
      [](char c) { return lower(c) || digit(c) || c == '_' || c == '-'; });
}

bool is_prefix(std::string_view s) {
  return shaped(s, 2, 3, lower, lower);
}

bool is_feature_name(std::string_view s) {
  return shaped(s, 1, 64, lower, [](char c) { return lower(c) || digit(c) || c == '_'; });
}

bool is_miniapp_id(std::string_view s) {
  auto ok = [](char c) { return alnum(c) || c == '_' || c == '-'; };
  return shaped(s, 1, 128, ok, ok);
}

bool is_wechat_app_id(std::string_view s) {
  // A total length of 10 to 66 is the two-byte wx plus 8 to 64 alphanumerics.
  if (s.size() < 10 || s.size() > 66 || s.substr(0, 2) != "wx") return false;
  for (char c : s.substr(2)) {
    if (!alnum(c)) return false;
  }
  return true;
}

bool is_login_name(std::string_view s) {
  auto ok = [](char c) { return alnum(c) || c == '_'; };
  return shaped(s, 4, 32, ok, ok);
}

bool is_operation_id(std::string_view s) {
  auto ok = [](char c) { return alnum(c) || c == ':' || c == '_' || c == '-'; };
  return shaped(s, 1, 128, ok, ok);
}

bool is_digits(std::string_view s, std::size_t max) {
  return shaped(s, 1, max, digit, digit);
}

bool has_outer_space(std::string_view s) {
  if (s.empty()) return false;
  if (is_space(base::decode_rune(s).value)) return true;
  // Find the start of the last rune.
  std::size_t start = s.size() - 1;
  // Steps back over at most three continuation bytes; a string ending in a two-byte rune moves
  // start back once.
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  base::Rune last = base::decode_rune(s.substr(start));
  // The last rune counts only if it decodes validly and ends exactly at the end of the string.
  if (last.valid && last.size == s.size() - start) return is_space(last.value);
  return false;  // a broken sequence is not white space
}

bool is_blank(std::string_view s) {
  while (!s.empty()) {
    base::Rune r = base::decode_rune(s);
    // Empty input returns true, and any invalid sequence makes the answer false.
    if (!r.valid || !is_space(r.value)) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

}  // namespace velkin::config
