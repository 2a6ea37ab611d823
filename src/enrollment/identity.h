#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace velkin::enrollment {

// The App's identity at the platform, created once and kept in its own file
// for good. `token` is a secret: it stands only in that file and in the
// requests' Authorization header.
struct Identity {
  std::string category;  // "category", left out when empty
  std::string id;        // "externalApplicationId": a UUID
  std::string token;     // "token": 64 lower-case hexadecimal digits
  std::string url;       // "platformUrl": the enrollment URL it belongs to
};

// Its file form, members in the order above.
std::string to_json(const Identity& identity);

// The identity stored at `state_path`, created there (owner-only file in an
// owner-only directory) when there is none yet. Checks that it belongs to
// `category` and `url` and is well formed; throws base::Error with the fixed
// message of the first check that fails, or the file error. A file that
// exists is never changed.
Identity identity(const base::Context& ctx, std::string_view category, std::string_view url,
                  const std::string& state_path);

}  // namespace velkin::enrollment
