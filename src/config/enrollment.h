#pragma once

#include <string>
#include <string_view>

namespace velkin::config {

// An App's enrollment settings. An empty `url` means the App does not enroll.
struct Enrollment {
  std::string category;
  std::string url;           // trailing "/" removed by the loader
  std::string profile_path;  // the operator's backend profile (JSON object)
  std::string state_path;    // the identity file; derived by the loader, never configured
};

// Checks an App's enrollment settings; throws base::Error with the text of
// the first rule that fails. Empty URL and profile path mean enrollment is
// not configured, which is fine. The loader runs it, and so does every
// enrollment cycle.
void ValidateEnrollment(std::string_view category, std::string_view url,
                        std::string_view profile_path);

}  // namespace velkin::config
