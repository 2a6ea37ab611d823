#pragma once

#include <memory>
#include <string>

#include "app/service.h"
#include "httpapi/router.h"

namespace velkin::httpapi {

// The path prefix of every App route.
constexpr const char* kAppPrefix = "/v1/apps/{appId}";

// Builds the App's HTTP handler: a router holding every route of the App,
// each calling one operation of `service`. Built once per App.
std::shared_ptr<const Router> New(std::shared_ptr<app::Service> service, const std::string& version,
                                  const std::string& mode);

// The capabilities document of the App, computed afresh.
std::string capabilities(const app::Service& service, const std::string& version,
                         const std::string& mode);

}  // namespace velkin::httpapi
