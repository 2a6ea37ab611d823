/*
 * Renders text as a double-quoted literal. quote walks the input one UTF-8 character at a time
 * with decode_rune and keeps printable characters byte for byte. It backslash-escapes quote and
 * backslash, and turns controls, invalid bytes and other unprintable characters into hex escapes
 * written by append_hex, with is_print choosing what counts as printable.
 */
#include "base/quote.h"

#include <cstdint>

#include "base/utf8.h"

namespace velkin::base {

namespace {

void append_hex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Writes exactly `digits` lowercase hex digits, top nibble first and zero-padded: 0x9 with 2
  // digits gives "09".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

}  // namespace

bool is_print(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  // (r & 0xFFFE) == 0xFFFE catches the last two code points of every plane, such as 0x1FFFE and
  // 0x1FFFF.
  if ((r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000 && !(r >= 0xE0100 && r <= 0xE01EF)) return false;  // tags, private use
  return true;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const Rune r = decode_rune(s);
    // Only the first byte, s[0], is written as \xNN.
    if (!r.valid) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (is_print(r.value)) {
      // The original bytes are copied rather than re-encoded from r.value.
      out.append(s.substr(0, r.size));
    } else {
      switch (r.value) {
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
          if (r.value < 0x20 || r.value == 0x7F) {
            out += "\\x";
            append_hex(out, r.value, 2);
          } else if (r.value < 0x10000) {
            out += "\\u";
            append_hex(out, r.value, 4);
          } else {
            out += "\\U";
            append_hex(out, r.value, 8);
          }
      }
    }
    s.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

}  // namespace velkin::base
