#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace velkin::httpapi {

// The request's path as sent, still escaped, without the query; taken from
// the target in origin or absolute form.
std::string_view raw_path(const net::Request& request);

// The request's path split at each "/" of its escaped form, then each part
// percent-decoded; the first part is the empty text before the leading "/".
// The gate and the router both read the path through this, so an escaped
// "/" stays inside its segment for both and they agree on every segment.
std::vector<std::string> path_parts(const net::Request& request);

}  // namespace velkin::httpapi
