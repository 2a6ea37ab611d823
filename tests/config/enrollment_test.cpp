/*
 * Tests ValidateEnrollment, which takes a category, an enrollment URL and a profile source and
 * throws base::Error with a fixed message. The cases pin the order of checks. Category format
 * comes first, then the URL a profile needs and the category a URL needs. URL shape and scheme
 * follow, and the profile source comes last. All three empty is accepted.
 */
#include "config/enrollment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"

namespace velkin::config {
namespace {

struct Case {
  std::string category, url, profile;
  // Only the exact text of the expected message counts as a match.
  std::string error;  // empty: accepted
};

// Accepted cases must not throw. Rejected ones must throw base::Error whose text equals error, and
// ADD_FAILURE marks a case that was wrongly accepted without stopping the loop.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.category) + " " + c.url + " " + c.profile);
    if (c.error.empty()) {
      EXPECT_NO_THROW(ValidateEnrollment(c.category, c.url, c.profile));
      continue;
    }
    try {
      ValidateEnrollment(c.category, c.url, c.profile);
      ADD_FAILURE() << "accepted, wanted: " << c.error;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

constexpr char kUrl[] = "https://enroll.example.com/v1";
constexpr char kProfile[] = "profiles/backend.json";

TEST(ValidateEnrollment, Category) {
  const std::string bad = "invalid enrollment category";
  // A category starts with a lowercase letter, continues with lowercase letters, digits, hyphens
  // or underscores, and has at most 64 characters. A trailing newline or a non-ASCII byte fails.
  check({
      {"a", kUrl, kProfile, ""},
      {std::string(64, 'z'), kUrl, kProfile, ""},
      {"games-2_x", kUrl, kProfile, ""},
      {std::string(65, 'z'), kUrl, kProfile, bad},
      {"Games", kUrl, kProfile, bad},
      {"1games", kUrl, kProfile, bad},
      {"-games", kUrl, kProfile, bad},
      {"_games", kUrl, kProfile, bad},
      {"ga.mes", kUrl, kProfile, bad},
      {"ga mes", kUrl, kProfile, bad},
      {"games\n", kUrl, kProfile, bad},
      {"g\xC3\xA9", kUrl, kProfile, bad},
      // Checked before anything else.
      {"Games", "", "", bad},
  });
}

TEST(ValidateEnrollment, PresenceRules) {
  // All empty means no enrollment and passes, and a category alone also passes. A profile with no
  // URL, or a URL with no category, does not.
  check({
      {"", "", "", ""},
      {"games", "", "", ""},
      {"", "", kProfile, "App enrollment URL required"},
      {"games", "", kProfile, "App enrollment URL required"},
      // The category is required before the URL is looked at.
      {"", kUrl, kProfile, "application category required"},
      {"", "http://10.0.0.5/%zz?q", "", "application category required"},
      {"games", kUrl, "", "App backend profile source required"},
  });
}

TEST(ValidateEnrollment, UrlShape) {
  const std::string bad = "invalid App enrollment URL";
  // Queries and fragments, even empty ones, fail the shape check, as do user info even when empty,
  // relative or host-less URLs, a port with no host, and a non-network scheme. So do spaces, bad
  // percent escapes, a non-numeric port and control characters.
  check({
      {"games", "https://enroll.example.com/v1?x=1", kProfile, bad},
      {"games", "https://enroll.example.com/v1?", kProfile, bad},
      {"games", "https://enroll.example.com/v1#top", kProfile, bad},
      {"games", "https://enroll.example.com/v1#", kProfile, bad},
      {"games", "https://user:pw@enroll.example.com/", kProfile, bad},
      {"games", "https://@enroll.example.com/", kProfile, bad},
      {"games", "/v1/enroll", kProfile, bad},
      {"games", "//enroll.example.com/v1", kProfile, bad},
      {"games", "https:///v1", kProfile, bad},
      {"games", "https://:443/v1", kProfile, bad},
      {"games", "mailto:ops@example.com", kProfile, bad},
      {"games", "https://enroll example.com/", kProfile, bad},
      {"games", "https://enroll.example.com/%zz", kProfile, bad},
      {"games", "https://enroll.example.com:port/", kProfile, bad},
      {"games", "https://enroll.example.com/\n", kProfile, bad},
      // Shape is checked before the scheme and the profile path.
      {"games", "http://10.0.0.5/?q", "", bad},
  });
}

TEST(ValidateEnrollment, Scheme) {
  const std::string bad = "App enrollment requires HTTPS";
  check({
      {"games", "HTTPS://Enroll.Example.com/v1", kProfile, ""},
      {"games", "https://10.0.0.5:8443/", kProfile, ""},
      {"games", "http://127.0.0.1:8080/enroll", kProfile, ""},
      {"games", "HTTP://localhost/enroll", kProfile, ""},
      {"games", "http://[::1]:9000/", kProfile, ""},
      {"games", "http://10.0.0.5/enroll", kProfile, bad},
      {"games", "http://192.168.1.2:8080/", kProfile, bad},
      {"games", "http://LOCALHOST/", kProfile, bad},
      {"games", "http://127.0.0.2/", kProfile, bad},
      {"games", "http://127.0.0.1.example.com/", kProfile, bad},
      {"games", "http://[::ffff:127.0.0.1]/", kProfile, bad},
      {"games", "ftp://enroll.example.com/", kProfile, bad},
      {"games", "ws://127.0.0.1/", kProfile, bad},
      // Scheme is checked before the profile path.
      {"games", "http://10.0.0.5/", "", bad},
  });
}

}  // namespace
}  // namespace velkin::config
