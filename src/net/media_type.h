#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velkin::net {

struct MediaType {
  std::string type;                           // lower case, e.g. "application/json"
  std::map<std::string, std::string> params;  // names in lower case
};

// Parses a Content-Type style value ("type/subtype; name=value; ...") with
// the reference rules: tokens, quoted values, trailing ";" tolerated,
// repeated parameter names and parameters without a value refused.
std::optional<MediaType> parse_media_type(std::string_view value);

}  // namespace velkin::net
