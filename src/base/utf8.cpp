/*
 * Decodes and encodes UTF-8 one code point at a time. decode_rune checks a single sequence against
 * the well-formed byte ranges. sanitize_utf8 walks a string with decode_rune, copying valid
 * sequences and writing U+FFFD for each bad byte. append_utf8 writes a code point back as one to
 * four bytes.
 */
#include "base/utf8.h"

namespace velkin::base {

Rune decode_rune(std::string_view s) {
  const Rune bad{0xFFFD, 1, false};
  if (s.empty()) return {0xFFFD, 0, false};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t value;
  // These are the bounds for the first continuation byte, and some lead bytes narrow them. E0 80
  // 80 would be an overlong encoding, so E0 requires A0 to BF next.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return bad;
  }
  // A truncated sequence is rejected with size 1, so only the lead byte is consumed and the
  // following bytes are examined again. For C3 A9 the loop yields (0x03 << 6) | 0x29 = U+00E9.
  if (s.size() < need + 1) return bad;
  for (std::size_t i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return bad;
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need + 1, true};
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // ASCII bytes are copied without calling decode_rune. Inside the loop s is never empty, so the
    // size-0 result of decode_rune cannot stall it.
    if (b < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    Rune r = decode_rune(s.substr(i));
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      append_utf8(out, 0xFFFD);
    }
    i += r.size;
  }
  return out;
}

// The length is chosen from the value: U+20AC is below 0x10000, so it becomes E2 82 AC.
void append_utf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace velkin::base
