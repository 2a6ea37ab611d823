#pragma once

#include <memory>
#include <string>

#include "app/service.h"
#include "httpapi/router.h"

namespace velkin::httpapi {

// Registers the player's own account actions (revoke every session,
// deactivate) and the operator's account management under `prefix`.
void accountRoutes(Router& router, const std::string& prefix,
                   const std::shared_ptr<app::Service>& service);

}  // namespace velkin::httpapi
