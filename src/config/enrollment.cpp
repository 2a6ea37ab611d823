/*
 * Validates an App's enrollment settings: first a well-formed category, then the URL, then a
 * profile path. The URL must parse with a scheme and host, carry no userinfo, query or fragment,
 * and use HTTPS or loopback HTTP. Each failed rule throws its own base::Error message.
 */
#include "config/enrollment.h"

#include "base/errors.h"
#include "base/url.h"

namespace velkin::config {

namespace {

// A lower-case letter, then up to 63 of [a-z0-9_-].
bool valid_category(std::string_view category) {
  // For example "news-2" passes, while "2news" and "News" fail on the first character.
  if (category.empty() || category.size() > 64) return false;
  if (category[0] < 'a' || category[0] > 'z') return false;
  for (const char c : category.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Plain HTTP is tolerated only when the traffic cannot leave the machine.
bool is_local_host(std::string_view hostname) {
  return hostname == "127.0.0.1" || hostname == "localhost" || hostname == "::1";
}

}  // namespace

void ValidateEnrollment(std::string_view category, std::string_view url,
                        std::string_view profile_path) {
  // The category format is checked even when enrollment is off.
  if (!category.empty() && !valid_category(category)) {
    throw base::Error("invalid enrollment category");
  }
  if (url.empty()) {
    if (profile_path.empty()) return;
    throw base::Error("App enrollment URL required");
  }
  if (category.empty()) throw base::Error("application category required");

  const auto parsed = base::parse_url(url);
  // force_query catches a bare trailing "?", which leaves raw_query empty.
  if (!parsed || parsed->scheme.empty() || parsed->hostname().empty() || parsed->has_user ||
      !parsed->raw_query.empty() || parsed->force_query || parsed->has_fragment) {
    throw base::Error("invalid App enrollment URL");
  }
  const bool secure = parsed->scheme == "https";
  const bool local_http = parsed->scheme == "http" && is_local_host(parsed->hostname());
  if (!secure && !local_http) throw base::Error("App enrollment requires HTTPS");

  if (profile_path.empty()) throw base::Error("App backend profile source required");
}

}  // namespace velkin::config
