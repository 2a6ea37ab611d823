#pragma once

#include <memory>
#include <string>

#include "app/service.h"
#include "httpapi/router.h"

namespace velkin::httpapi {

// The routes with which a signed-in player lists, binds and unbinds login
// identities and deletes the account with a proof of identity:
// POST {prefix}/auth/deactivate-with-proof, /identities/list,
// /identities/bind and /identities/unbind. The player's session token
// travels in the body.
void authenticationRoutes(Router& router, const std::string& prefix,
                          std::shared_ptr<app::Service> service);

}  // namespace velkin::httpapi
