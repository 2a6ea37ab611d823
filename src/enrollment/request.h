#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "base/context.h"
#include "enrollment/identity.h"
#include "enrollment/result.h"

namespace velkin::enrollment {

// The outcome of one exchange with the enrollment service: the answer's
// status (0 when none came), what was decoded, and the failure, if any.
struct Answer {
  int status = 0;
  Result result;
  std::exception_ptr error;
};

// Sends one enrollment request to `target` (GET without a body, or POST of
// `body`) with the identity's token, redirects not followed, and checks the
// answer against the identity, `category` and the enrollment `url`. An
// accepted answer gets its "sdkUrl" from the enrollment URL's scheme and
// host. Never throws: failures are the answer's `error`, with fixed texts.
Answer request(const base::Context& ctx, const Identity& identity, std::string_view category,
               std::string_view url, std::string_view method, const std::string& target,
               std::string body = "");

}  // namespace velkin::enrollment
