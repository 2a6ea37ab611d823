/*
 * Builds the App's router and serves its capabilities document. New registers several groups under
 * the App prefix: the feature routes, authentication, a capabilities route, and the password and
 * promotion routes. They all share one service pointer. The capabilities document is recomputed on
 * every request from the enabled login methods and the App's configuration.
 */
#include "httpapi/app_router.h"

#include <algorithm>

#include "base/json_writer.h"
#include "httpapi/conventions.h"
#include "httpapi/features.h"
#include "httpapi/identity_routes.h"
#include "httpapi/login.h"
#include "httpapi/promotion_routes.h"

namespace velkin::httpapi {

std::string capabilities(const app::Service& service, const std::string& version,
                         const std::string& mode) {
  // passwordAuth is true only when the enabled methods contain the exact string "password".
  // loginMethods lists the methods in the order EnabledMethods returns them.
  const auto methods = service.accounts.EnabledMethods();
  const config::App& a = service.app;
  const bool password = std::find(methods.begin(), methods.end(), "password") != methods.end();
  base::json::Writer w;
  w.begin_object().member("apiVersion", "v1").member("appId", a.id);
  // ads, entitlements and platformTransport follow whether the configuration has placements,
  // entitlement fields or a platform URL. cloudSync and externalIdentity are always false, and the
  // rest are always true.
  w.key("capabilities")
      .begin_object()
      .member("accountLifecycle", true)
      .member("ads", !a.ad_placements.empty())
      .member("cloudSync", false)
      .member("entitlements", !a.entitlement_fields.empty())
      .member("events", true)
      .member("externalIdentity", false)
      .member("identity", true)
      .member("passwordAuth", password)
      .member("platformTransport", !a.platform_url.empty())
      .member("promotion", true)
      .member("sessions", true)
      .end_object();
  w.key("loginMethods").begin_array();
  for (const auto& m : methods) w.string(m);
  w.end_array();
  w.member("mode", mode).member("platform", "app").member("serviceVersion", version);
  w.end_object();
  return w.take();
}

std::shared_ptr<const Router> New(std::shared_ptr<app::Service> service, const std::string& version,
                                  const std::string& mode) {
  auto router = std::make_shared<Router>();
  const std::string prefix = kAppPrefix;
  features(*router, prefix, service);
  authenticationRoutes(*router, prefix, service);
  // Unlike the feature routes, this handler writes through Write directly, with no strict or plain
  // wrapper, and it is marked nonblocking for the router. version and mode are copied into the
  // handler.
  router->handle(
      "GET " + prefix + "/capabilities",
      [service, version, mode](const Request&, Response& response, const PathValues&) {
        Write(response, 200, capabilities(*service, version, mode));
      },
      /*nonblocking=*/true);
  passwordRoutes(*router, prefix, service);
  promotionRoutes(*router, prefix, service);
  // The router is handed out as const, so no route can be added through the returned pointer.
  return router;
}

}  // namespace velkin::httpapi
