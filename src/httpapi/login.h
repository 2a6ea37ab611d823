#pragma once

#include <memory>
#include <string>

#include "app/service.h"
#include "httpapi/router.h"

namespace velkin::httpapi {

// Registers the password and session routes under `prefix`: register and
// login, change-password, sessions/validate and sessions/logout.
void passwordRoutes(Router& router, const std::string& prefix,
                    std::shared_ptr<app::Service> service);

}  // namespace velkin::httpapi
