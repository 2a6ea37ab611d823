#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkin::base {

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);
// Digits of either case; nullopt for an odd length or any other character.
std::optional<std::string> hex_decode(std::string_view text);

// RFC 4648 base64: the standard alphabet or, with `url_alphabet`, the URL one
// ("-" and "_"); with or without "=" padding.
std::string base64_encode(std::string_view bytes, bool url_alphabet = false, bool padding = true);
// Strict: padding exactly as `padding` asks, no foreign characters, no data
// after the padding and unused trailing bits zero. Carriage returns and line
// feeds anywhere are skipped. nullopt when the text is not valid.
std::optional<std::string> base64_decode(std::string_view text, bool url_alphabet = false,
                                         bool padding = true);

}  // namespace velkin::base
