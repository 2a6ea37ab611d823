#pragma once

#include <memory>
#include <string>

#include "app/service.h"
#include "httpapi/router.h"

namespace velkin::httpapi {

// Registers the promotion-claim, event and sync-status routes under
// `prefix`: reserve, read and confirm a claim, submit, read and retry an
// event, and the delivery backlog's counts.
void promotionRoutes(Router& router, const std::string& prefix,
                     std::shared_ptr<app::Service> service);

}  // namespace velkin::httpapi
