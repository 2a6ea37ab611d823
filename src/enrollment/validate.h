#pragma once

#include <string_view>

namespace velkin::enrollment {

// Checks an App's enrollment settings; throws base::Error with the text of
// the first rule that fails. Empty URL and profile path mean enrollment is
// not configured, which is fine.
void Validate(std::string_view category, std::string_view url, std::string_view profile_path);

}  // namespace velkin::enrollment
