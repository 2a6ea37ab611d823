#pragma once

#include "base/context.h"
#include "config/enrollment.h"
#include "enrollment/result.h"

namespace velkin::enrollment {

// One enrollment cycle: makes sure the identity exists, asks the platform
// about it, submits the profile when the platform does not know it or has
// rejected it, and stores the answer in the status file (the identity file's
// path + ".status.json"). Returns that answer; throws base::Error with the
// cycle's fixed message (or a file error) when any step fails, leaving the
// status file as it was.
Result Sync(const base::Context& ctx, const config::Enrollment& settings);

}  // namespace velkin::enrollment
