/*
 * Delegates parsing to base::parse_url, so any parse failure is refused before the host, userinfo,
 * query and fragment tests; the scheme test comes last.
 */
#include "config/safe_url.h"

#include "base/url.h"

namespace velkin::config {

bool SafeURL(std::string_view url) {
  const auto parsed = base::parse_url(url);
  if (!parsed || parsed->hostname().empty() || parsed->has_user) return false;
  if (!parsed->raw_query.empty() || parsed->force_query || parsed->has_fragment) return false;
  return parsed->scheme == "https";
}

}  // namespace velkin::config
