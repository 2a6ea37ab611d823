/*
 * Checks SafeURL on a table of strings. Safe entries are https URLs with a host, an optional port
 * and path, and any letter case in scheme or host. User info, a query, a fragment, spaces, a bad
 * percent escape, a missing host or any other scheme makes a URL unsafe.
 */
#include "config/safe_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkin::config {
namespace {

TEST(SafeURL, Decisions) {
  struct Case {
    std::string url;
    bool safe;
  };
  // Even empty markers count: a bare "?", "#" or "@" makes the URL unsafe, as do plain http to a
  // loopback address and a scheme without "//".
  const std::vector<Case> cases = {
      {"https://platform.example.com:8443/api/v1", true},
      {"https://platform.example.com", true},
      {"HTTPS://Platform.Example.com/", true},
      {"https://[::1]:443/x", true},
      {"https://platform.example.com/api?x=1", false},
      {"https://platform.example.com/api?", false},
      {"https://platform.example.com/api#top", false},
      {"https://platform.example.com/api#", false},
      {"https://user@platform.example.com/", false},
      {"https://user:pw@platform.example.com/", false},
      {"https://@platform.example.com/", false},
      {"https:///path", false},
      {"https://:443/path", false},
      {"https:platform.example.com", false},
      {"http://platform.example.com/", false},
      {"http://127.0.0.1:8080/", false},
      {"ftp://platform.example.com/", false},
      {"//platform.example.com/", false},
      {"", false},
      {"https://platform example.com/", false},
      {"https://platform.example.com/%zz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(SafeURL(c.url), c.safe);
  }
}

}  // namespace
}  // namespace velkin::config
