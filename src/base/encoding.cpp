/*
 * Hex and base64 codecs over byte strings. The base64 decoder looks characters up in two 256-entry
 * tables built at compile time from the alphabets, each entry being a 6-bit value or kInvalid.
 * Decoding reads quanta of up to four symbols, skipping line breaks, and a short quantum must be
 * the last one.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

namespace velkin::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every byte outside the alphabet keeps kInvalid, so one lookup both validates and decodes; the 64
// alphabet entries overwrite the fill.
constexpr std::array<std::uint8_t, 256> decode_table(const char* alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto kStdTable = decode_table(kStdAlphabet);
constexpr auto kUrlTable = decode_table(kUrlAlphabet);

bool is_line_break(char c) {
  return c == '\r' || c == '\n';
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // High nibble first: the byte 0xA7 gives 'a' then '7'.
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  // Two digits per byte, so an odd length cannot decode; a bad character anywhere returns nullopt,
  // never a partial result.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>((high << 4) | low);
  }
  return out;
}

std::string base64_encode(std::string_view bytes, bool url_alphabet, bool padding) {
  const char* alphabet = url_alphabet ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                            static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    out += alphabet[v >> 6 & 0x3F];
    out += alphabet[v & 0x3F];
  }
  // A tail of one byte gives two characters and two bytes give three; with padding, 3 - rest '='
  // bring it to four, so the single byte 'M' encodes as "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    if (rest == 2) out += alphabet[v >> 6 & 0x3F];
    if (padding) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, bool url_alphabet, bool padding) {
  const auto& table = url_alphabet ? kUrlTable : kStdTable;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::size_t pos = 0;
  const auto skip_line_breaks = [&] {
    while (pos < text.size() && is_line_break(text[pos])) ++pos;
  };

  // One quantum of up to four symbols per round.
  while (true) {
    std::uint32_t symbols[4] = {0, 0, 0, 0};
    std::size_t count = 0;
    bool padded = false;
    while (count < 4) {
      skip_line_breaks();
      if (pos == text.size()) break;
      const char c = text[pos++];
      const std::uint8_t value = table[static_cast<unsigned char>(c)];
      if (value != kInvalid) {
        symbols[count++] = value;
        continue;
      }
      // A character outside the alphabet is an error unless padding is on and it is '='.
      if (!padding || c != '=') return std::nullopt;
      // Padding completes a quantum of two or three symbols: "==" or "=".
      if (count < 2) return std::nullopt;
      if (count == 2) {
        skip_line_breaks();
        // After two symbols a second '=' must follow; after three, one '=' ends the text.
        if (pos == text.size() || text[pos] != '=') return std::nullopt;
        ++pos;
      }
      skip_line_breaks();
      if (pos != text.size()) return std::nullopt;  // nothing may follow the padding
      padded = true;
      break;
    }
    // No symbols left ends decoding cleanly, also for empty text; a single symbol carries under 8
    // bits, and a short quantum without '=' is rejected when padding is required.
    if (count == 0) return out;
    if (count == 1) return std::nullopt;
    if (count < 4 && padding && !padded) return std::nullopt;

    // Four 6-bit values make 24 bits; a count of 2 yields one byte, 3 yields two and 4 yields
    // three.
    const std::uint32_t v = symbols[0] << 18 | symbols[1] << 12 | symbols[2] << 6 | symbols[3];
    out += static_cast<char>(v >> 16 & 0xFF);
    if (count >= 3) out += static_cast<char>(v >> 8 & 0xFF);
    if (count == 4) out += static_cast<char>(v & 0xFF);
    // Bits the last symbol carries beyond the data are ignored, as the
    // reference decoder does by default.
    if (count < 4) return out;
  }
}

}  // namespace velkin::base
