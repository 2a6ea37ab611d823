#pragma once

#include <string>
#include <string_view>

namespace velkin::enrollment {

// The operator's backend profile at `path` (a JSON object of at most 65536
// bytes with "subject", "applicationChannelCode" and "submission"), with
// "externalApplicationId" set to `id` and "applicationCategoryCode" to
// `category`, written compact with its members in ascending key order and
// its other values as the file has them. Throws base::Error with a fixed
// message when the file is missing, too large, not an object or incomplete.
std::string profile(std::string_view category, const std::string& path, std::string_view id);

}  // namespace velkin::enrollment
