/*
 * Makes random version 4 UUIDs and reads UUID text back into 16 bytes. parse_uuid strips the
 * accepted wrappers and removes the four hyphens. It then passes the 32 remaining digits to the
 * same hex check used for the unhyphenated form.
 */
#include "base/uuid.h"

#include "base/crypto.h"
#include "base/encoding.h"

namespace velkin::base {

namespace {

// Only a is lower-cased, so b must already be lower-case, as the "urn:uuid:" literal is.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

std::optional<std::array<std::uint8_t, 16>> from_hex(std::string_view digits) {
  const auto bytes = hex_decode(digits);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((*bytes)[i]);
  return out;
}

}  // namespace

std::string new_uuid_v4() {
  std::string bytes = random_bytes(16);
  // The top nibble of byte 6 becomes the first digit of the third group, which shows 4. The top
  // two bits of byte 8 set the first digit of the fourth group to 8, 9, a or b.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // variant 10xx
  const std::string hex = hex_encode(bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
      return from_hex(text);
    case 36:
      break;
    case 36 + 9:
      if (!iequals_ascii(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      text.remove_prefix(9);
      break;
    case 36 + 2:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      text = text.substr(1, 36);
      break;
    default:
      return std::nullopt;
  }
  // Every accepted length reaches this point as exactly 36 characters, so these offsets are in
  // range.
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  std::string digits;
  digits.reserve(32);
  digits.append(text.substr(0, 8));
  digits.append(text.substr(9, 4));
  digits.append(text.substr(14, 4));
  digits.append(text.substr(19, 4));
  digits.append(text.substr(24, 12));
  return from_hex(digits);
}

}  // namespace velkin::base
