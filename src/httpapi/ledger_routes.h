#pragma once

#include <memory>
#include <string>

#include "app/service.h"
#include "httpapi/router.h"

namespace velkin::httpapi {

// Registers the entitlement ledger's routes under `prefix`: manual grants,
// balances, history, one operation, reservations and their settlement.
void ledgerRoutes(Router& router, const std::string& prefix,
                  const std::shared_ptr<app::Service>& service);

}  // namespace velkin::httpapi
