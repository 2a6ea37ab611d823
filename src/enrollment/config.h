#pragma once

#include <string>

namespace velkin::enrollment {

// An App's enrollment settings. An empty `url` means the App does not enroll.
struct Config {
  std::string category;
  std::string url;           // trailing "/" removed by the loader
  std::string profile_path;  // the operator's backend profile (JSON object)
  std::string state_path;    // the identity file; derived by the loader, never configured
};

}  // namespace velkin::enrollment
