#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkin::base {

// A random (version 4, RFC 4122 variant) UUID from the secure random source,
// as 36 lower-case characters: xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx.
std::string new_uuid_v4();

// The 16 bytes of a UUID written as 36 hyphenated hexadecimal characters
// (either case), the same with the prefix "urn:uuid:" (any case) or enclosed
// in braces, or as 32 digits without hyphens. Version and variant are not
// checked. nullopt for anything else.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);

}  // namespace velkin::base
