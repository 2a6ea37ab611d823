/*
 * Registers the entitlement ledger's HTTP routes, each a lambda wrapped either by strict or by
 * plain. POSTs use strict, which is given the body's field names as one space-separated string.
 * GETs use plain and read only the path and query. Each handler calls one ledger method on the
 * shared service and returns JSON text built by encode or a Writer. Client operation IDs get a
 * namespace before they reach the ledger: manual grants take "manual:" and reservations take
 * "consume:".
 */
#include "httpapi/ledger_routes.h"

#include "app/entitlements.h"
#include "base/business_errors.h"
#include "base/url.h"
#include "httpapi/features.h"

namespace velkin::httpapi {

namespace {

// The ledger keeps the sources of operations apart by prefix; an empty
// client ID is refused before the prefix could make it look valid.
std::string prefixed(std::string_view prefix, const std::string& operation_id) {
  // Checked first, because "manual:" plus an empty ID would look non-empty; the exception leaves
  // the handler lambda.
  if (operation_id.empty()) throw base::ErrInvalidRequest;
  return std::string(prefix) + operation_id;
}

}  // namespace

void ledgerRoutes(Router& router, const std::string& prefix,
                  const std::shared_ptr<app::Service>& service) {
  router.handle(
      "POST " + prefix + "/management/entitlements/grant",
      strict(*service, "appUserId scene operationId",
             [service](const net::Request& r, const PathValues&, const FeatureRequest& f) {
               return encode(
                   service->ledger.Grant(r.ctx, f.user, f.scene, prefixed("manual:", f.op)));
             }));
  router.handle("GET " + prefix + "/users/{userId}/entitlements",
                plain(*service, [service](const net::Request& r, const PathValues& path) {
                  base::json::Writer w;
                  w.begin_object().key("balances");
                  // Answers with the list wrapped as {"balances":[...]}, while the history route
                  // below answers the bare list.
                  write_list(w, service->ledger.Balances(r.ctx, path.get("userId")));
                  w.end_object();
                  return w.take();
                }));
  router.handle("GET " + prefix + "/users/{userId}/entitlements/operations",
                plain(*service, [service](const net::Request& r, const PathValues& path) {
                  // The "after" query value is handed to EntitlementHistory unchanged.
                  const std::string after = base::parse_query(r.raw_query).first("after");
                  base::json::Writer w;
                  write_list(w,
                             service->ledger.EntitlementHistory(r.ctx, path.get("userId"), after));
                  return w.take();
                }));
  router.handle("GET " + prefix + "/entitlements/operations/{operationId}",
                plain(*service, [service](const net::Request& r, const PathValues& path) {
                  // The path's operation ID reaches the ledger without a prefix, unlike the IDs
                  // sent in grant and reservation bodies.
                  return encode(service->ledger.Operation(r.ctx, path.get("operationId")));
                }));
  router.handle(
      "POST " + prefix + "/entitlements/reservations",
      strict(*service, "appUserId field amount operationId",
             [service](const net::Request& r, const PathValues&, const FeatureRequest& f) {
               return encode(service->ledger.ReserveEntitlement(r.ctx, f.user, f.field, f.amount,
                                                                prefixed("consume:", f.op)));
             }));
  // Registers two routes: confirm settles to "confirmed" and cancel settles to "cancelled". Both
  // pass an empty field list to strict.
  for (const auto& [action, target] :
       {std::pair<std::string, std::string>{"confirm", "confirmed"}, {"cancel", "cancelled"}}) {
    router.handle("POST " + prefix + "/entitlements/operations/{operationId}/" + action,
                  strict(*service, "",
                         [service, target = target](const net::Request& r, const PathValues& path,
                                                    const FeatureRequest&) {
                           return encode(service->ledger.SettleEntitlement(
                               r.ctx, path.get("operationId"), target));
                         }));
  }
}

}  // namespace velkin::httpapi
