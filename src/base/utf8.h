#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkin::base {

// Decodes one UTF-8 sequence at the start of `s`. An invalid or truncated
// sequence (overlong forms, surrogates, values above U+10FFFF) yields
// U+FFFD with size 1, so callers replace bad input one byte at a time.
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};
Rune decode_rune(std::string_view s);

// `s` with every invalid byte replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

void append_utf8(std::string& out, char32_t rune);

}  // namespace velkin::base
