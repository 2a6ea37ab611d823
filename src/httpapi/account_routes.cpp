/*
 * Registers the account routes on a Router. Two player actions read a strict body and answer a
 * fixed completion document. One operator read takes only the path. Four operator actions share
 * one route shape. Each handler captures the shared service pointer, which keeps the service alive
 * as long as the handler. Body checks and error answers all come from strict and plain.
 */
#include "httpapi/account_routes.h"

#include "app/account_status.h"
#include "httpapi/features.h"

namespace velkin::httpapi {

namespace {

// This is the fixed answer of the two player actions. Their operations return nothing, so success
// means only that the call did not throw, and the answer asks the client to authenticate again.
std::string completed() {
  return R"({"completed":true,"reauthenticate":true})";
}

}  // namespace

void accountRoutes(Router& router, const std::string& prefix,
                   const std::shared_ptr<app::Service>& service) {
  router.handle(
      "POST " + prefix + "/auth/revoke-all-sessions",
      strict(*service, "sessionToken operationId",
             [service](const net::Request& r, const PathValues&, const FeatureRequest& f) {
               service->accounts.RevokeAll(r.ctx, f.token, f.op);
               return completed();
             }));
  router.handle(
      "POST " + prefix + "/auth/deactivate",
      strict(*service, "sessionToken password operationId",
             [service](const net::Request& r, const PathValues&, const FeatureRequest& f) {
               service->accounts.Deactivate(r.ctx, f.token, f.password, f.op);
               return completed();
             }));
  router.handle("GET " + prefix + "/management/users/{userId}",
                plain(*service, [service](const net::Request& r, const PathValues& path) {
                  return encode(service->accounts.Account(r.ctx, path.get("userId")));
                }));
  // This registers one route per action, for example POST
  // prefix/management/users/{userId}/disable. Each lambda captures its own copy of the action word
  // and passes it unchanged to ManageAccount.
  for (const std::string action : {"disable", "enable", "delete", "revoke"}) {
    router.handle("POST " + prefix + "/management/users/{userId}/" + action,
                  strict(*service, "operationId reason",
                         [service, action](const net::Request& r, const PathValues& path,
                                           const FeatureRequest& f) {
                           return encode(service->accounts.ManageAccount(r.ctx, path.get("userId"),
                                                                         action, f.op, f.reason));
                         }));
  }
}

}  // namespace velkin::httpapi
