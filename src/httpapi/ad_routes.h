#pragma once

#include <memory>
#include <string>

#include "app/service.h"
#include "httpapi/router.h"

namespace velkin::httpapi {

// Registers the rewarded-ad routes under `prefix`: contexts, their display,
// completion and report status, and the network callbacks.
void adRoutes(Router& router, const std::string& prefix,
              const std::shared_ptr<app::Service>& service);

}  // namespace velkin::httpapi
