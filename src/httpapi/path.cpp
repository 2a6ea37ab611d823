/*
 * Recovers the escaped request path from the target and splits it into percent-decoded segments.
 * raw_path picks out the path, and path_parts splits it before decoding, so an escaped "/" stays
 * inside its segment.
 */
#include "httpapi/path.h"

namespace velkin::httpapi {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one escaped segment; malformed escapes stay as they are.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two hex digits after "%": "%2Fx" gives "/x", while "%2" at the end or "%zz" is copied
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string_view raw_path(const net::Request& request) {
  std::string_view target = request.target;
  target = target.substr(0, target.find('?'));
  if (!target.empty() && target.front() != '/') {
    auto authority = target.find("://");
    auto slash = authority == std::string_view::npos ? authority : target.find('/', authority + 3);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return request.path;
  return target;
}

std::vector<std::string> path_parts(const net::Request& request) {
  const std::string_view raw = raw_path(request);
  std::vector<std::string> parts;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = raw.find('/', i);
    // Each slash starts a new part: "/a/b%2Fc/" gives "", "a", "b/c" and "".
    parts.push_back(unescape(raw.substr(i, j == std::string_view::npos ? j : j - i)));
    if (j == std::string_view::npos) return parts;
    i = j + 1;
  }
}

}  // namespace velkin::httpapi
