#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config/enrollment.h"
#include "support/fake_enrollment.h"
#include "support/fake_miniapp.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace velkin::enrollment {

inline constexpr char kProfile[] =
    R"({"subject":"s","applicationChannelCode":"c","submission":{"a":1}})";

// A mode's permission bits, or -1 when `path` does not exist.
inline int mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

using velkin::testing::FileSizeLimit;

// An App "demo" enrolling in category "games" with the fake service under
// the path "/enroll", its files in a fresh folder.
class Enrolling : public ::testing::Test {
 protected:
  Enrolling() {
    // Outbound TLS trusts the test CA only if it is known before the
    // program's first request.
    velkin::testing::trusted_test_certificates();
  }

  config::Enrollment config(const std::string& url_suffix = "/enroll") const {
    return {"games", fake.url() + url_suffix, profile_path, state};
  }
  std::string status_file() const { return velkin::testing::read_file(state + ".status.json"); }

  velkin::testing::TempDir dir;
  const std::string state = dir.path() + "/data/velkin-app-enrollment-demo.json";
  const std::string profile_path = dir.write("profile.json", kProfile);
  velkin::testing::FakeEnrollment fake{state};
};

}  // namespace velkin::enrollment
