#pragma once

#include <string_view>

namespace velkin::base {

// Whether `text` holds U+0000. PostgreSQL text cannot hold it, so such a text
// can neither be stored nor name anything stored, on either store: inputs
// holding it are refused, and lookups by it find nothing, before any
// statement runs.
inline bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace velkin::base
